# A block's prediction, as the pipeline keeps it: a mean and a standard
# deviation for each of the block's points. Anything else (no prediction, or
# one of other points) fails the block, naming it, so that no read joins it
# to the other blocks as if it were whole.
whole_block <- function(prediction, points) {
  whole <- is.list(prediction) && length(prediction$mean) == length(points) &&
    length(prediction$sd) == length(points)
  if (!whole) {
    stop(sprintf("this block's prediction is not a mean and a standard deviation for each of its %d points",
                 length(points)), call. = FALSE)
  }
  prediction
}
