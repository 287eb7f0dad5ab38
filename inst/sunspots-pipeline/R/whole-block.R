# A block's prediction, as the pipeline keeps it: a mean and a standard
# deviation for each of the block's points. targets keeps whatever a branch
# returns, NULL too: anything else (no prediction, or one of other points)
# fails the block, naming it, so that no read joins it to the other blocks
# as if it were whole. The prediction notes which points it is for, so that
# read_blocks() can check that the store gives each block in its place.
whole_block <- function(prediction, points) {
  whole <- is.list(prediction) && length(prediction$mean) == length(points) &&
    length(prediction$sd) == length(points)
  if (!whole) {
    stop(sprintf("this block's prediction is not a mean and a standard deviation for each of its %d points",
                 length(points)), call. = FALSE)
  }
  attr(prediction, "points") <- block_points(points)
  prediction
}

# What tells a block's points apart: their number, the first and the last.
block_points <- function(points) c(length(points), points[[1]], points[[length(points)]])
