#' One block's prediction, as a target of tar_gp_prediction() computes it
#'
#' `gp_block_prediction()` calls `predict(points, model)` with the BLAS on one
#' thread, and checks what it returns: a list whose `mean` and `sd` have one
#' element per point. targets would keep whatever a branch returns, `NULL`
#' too, and a read would join it to the other blocks as if it were whole:
#' anything else fails the block, naming its number of points. The prediction
#' notes which points it is for, so that [read_blocks()] can check that the
#' store gives each block in its place.
#'
#' @param predict The block function of [tar_gp_prediction()].
#' @param points The block's points: a vector, or a matrix with one point a
#'   row.
#' @param model The fitted model.
#' @return `predict()`'s list, noting its points in an attribute.
#' @export
gp_block_prediction <- function(predict, points, model) {
  prediction <- with_one_blas_thread(predict(points, model))
  count <- NROW(points)
  whole <- is.list(prediction) && length(prediction$mean) == count && length(prediction$sd) == count
  if (!whole) {
    stop(sprintf("this block's prediction is not a mean and a standard deviation for each of its %d points",
                 count), call. = FALSE)
  }
  attr(prediction, "points") <- block_points(points)
  prediction
}

# What tells a block's points apart: their number, the first and the last.
block_points <- function(points) {
  count <- NROW(points)
  if (is.matrix(points)) return(c(count, points[1, ], points[count, ]))
  c(count, points[[1]], points[[count]])
}
