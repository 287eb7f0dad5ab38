#' The blocks of points of tar_gp_prediction()
#'
#' `gp_blocks()` cuts the points into runs of consecutive points, each as
#' long as keeps the block's cross-covariance with the model's `x`,
#' `NROW(model$x)` doubles per point, under `block_bytes`. The runs are cut
#' by position: `split()` by a block number would first make a factor of one
#' label per point, seconds at millions of points.
#'
#' @param points A vector of points, or a matrix with one point a row.
#' @param model A model as [tar_gp_prediction()] describes it: a list whose
#'   `x` holds the points it was fitted to.
#' @param block_bytes The largest size of a block's cross-covariance, in
#'   bytes.
#' @return A list of the blocks, each of the same class as `points`.
#' @examples
#' blocks <- gp_blocks(seq(0, 1, length.out = 10), list(x = 1:4), block_bytes = 100)
#' lengths(blocks)
#' @export
gp_blocks <- function(points, model, block_bytes) {
  stop_unless_positive_number(block_bytes, "block_bytes")
  count <- NROW(points)
  size <- block_size(model, block_bytes)
  firsts <- seq(1, by = size, length.out = ceiling(count / size))
  lapply(firsts, function(first) {
    rows_of(points, first:min(first + size - 1, count))
  })
}

# How many points a block holds: as many as keep its cross-covariance with
# the model's points under `block_bytes`.
block_size <- function(model, block_bytes) max(1, floor(block_bytes / (8 * NROW(model$x))))

# The points at `rows`: elements of a vector, rows of a matrix.
rows_of <- function(points, rows) if (is.matrix(points)) points[rows, , drop = FALSE] else points[rows]
