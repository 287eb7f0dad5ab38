# The blocks of the article's short path, each a run of new points.

## ---- blocks ----
# Blocks sized in bytes: each block's largest matrices, n x b doubles, stay
# under `block_bytes`. Below 32 MB, glibc's largest threshold for serving an
# allocation with fresh pages from the system, R gets the memory of one
# block's matrices back for the next block, without first touching new
# pages. The blocks are cut by position: split() by a block number would
# first make a factor of one label per point, seconds at millions of points.
point_blocks <- function(points, model, block_bytes = 30 * 2^20) {
  block_size <- floor(block_bytes / (8 * length(model$x)))
  firsts <- seq(1, by = block_size, length.out = ceiling(length(points) / block_size))
  lapply(firsts, function(first) {
    points[first:min(first + block_size - 1, length(points))]
  })
}
