#' The command-line arguments of R on the workers
#'
#' The command-line arguments of R on the pipeline's workers: crew's own, and
#' a vector heap that R never shrinks below room for the blocks' matrices.
#' R collects garbage when a new vector does not fit in its vector heap, and
#' goes on to collect the whole heap when the young objects alone do not
#' leave room enough; it grows the heap then, and shrinks it back once the
#' block's matrices are freed. A block of `block_bytes` needs room for three
#' matrices of that size between collections (two alive at a time, and the
#' one just dead), more than the 64 MB that R starts with, so that blocks
#' cost collections of the whole heap, which on a worker also holds targets,
#' crew and mirai: 0.07 s a block on average, on blocks of 0.7 s. With room
#' for four such matrices beyond R's start, a block runs with only the quick
#' collection that predict_block() asks for. The heap's size only says when
#' R collects: memory is taken as it is used.
#'
#' @param block_bytes The largest size of a block's cross-covariance, in bytes, as `tar_gp_prediction()` takes it.
#' @return A character vector, for a crew controller's `r_arguments`.
#' @export
worker_r_arguments <- function(block_bytes) {
  heap_megabytes <- 64 + ceiling(4 * block_bytes / 2^20)
  c("--no-save", "--no-restore", sprintf("--min-vsize=%.0fM", heap_megabytes))
}
