#' The branches of tar_gp_prediction(): runs of blocks, sized by their work
#'
#' The session spends milliseconds to hundredths of a second on each branch
#' of a run (its record, its stored value, and the sending of its inputs and
#' its result), whatever the branch computes: on many workers, it cannot
#' keep up with branches of one block of a fast model.
#' `gp_blocks_per_branch()` times `predict()` at a 16th of a block's worth
#' of the model's own points, in this session with the BLAS on one thread,
#' and gives as many blocks as make a branch's work at least
#' `branch_seconds`. `gp_branches()` then cuts the blocks into runs of that
#' many, shorter towards the end: none holds more than a 64th of the blocks
#' from its own on, so that the run's last branches end within about a
#' block's time of each other, on up to 64 workers.
#'
#' @inheritParams gp_block_prediction
#' @param block_bytes The largest size of a block's cross-covariance, in
#'   bytes.
#' @param branch_seconds The least time a branch computes for, in seconds of
#'   this session's machine: `0` for a block a branch.
#' @param blocks The blocks, as [gp_blocks()] gives them.
#' @param blocks_per_branch How many blocks a branch computes.
#' @return `gp_blocks_per_branch()`: a count. `gp_branches()`: a list of the
#'   branches, each a list holding `first`, the position of its first block,
#'   and `blocks`, its blocks.
#' @examples
#' blocks <- gp_blocks(seq(0, 1, length.out = 10), list(x = 1:4), block_bytes = 100)
#' lengths(lapply(gp_branches(blocks, 2), `[[`, "blocks"))
#' @export
gp_blocks_per_branch <- function(predict, model, block_bytes, branch_seconds) {
  if (branch_seconds <= 0) return(1L)
  # A 16th of a block, of the model's own points, which are points to
  # predict at: the run's branches wait for this timing, and a block's work
  # grows with its points. A fixed cost of each call makes the block look
  # longer, and the branches shorter, than they need to be.
  size <- block_size(model, block_bytes)
  probe_size <- ceiling(size / 16)
  probe <- rows_of(model$x, rep_len(seq_len(NROW(model$x)), probe_size))
  seconds <- system.time(with_one_blas_thread(predict(probe, model)))[["elapsed"]] * size / probe_size
  # system.time() counts in milliseconds.
  as.integer(min(max(1, ceiling(branch_seconds / max(seconds, 0.001))), .Machine$integer.max))
}

#' @rdname gp_blocks_per_branch
#' @export
gp_branches <- function(blocks, blocks_per_branch) {
  sizes <- branch_sizes(length(blocks), blocks_per_branch)
  firsts <- cumsum(c(1L, utils::head(sizes, -1)))
  Map(function(first, size) list(first = first, blocks = blocks[seq(first, length.out = size)]), firsts, sizes)
}

# Runs of `per_branch` blocks, shorter towards the end: none holds more than
# a 64th of the blocks from its own on. The last branches, taken up as
# workers free up, then end within about a block's time of each other on up
# to 64 workers, where runs of `per_branch` would leave the run waiting up to
# a whole branch's time for the last.
branch_sizes <- function(count, per_branch) {
  sizes <- integer()
  remaining <- count
  while (remaining > 0) {
    size <- as.integer(min(per_branch, ceiling(remaining / 64)))
    sizes <- c(sizes, size)
    remaining <- remaining - size
  }
  sizes
}

# The blocks of the branches, in order.
blocks_of <- function(branches) unlist(lapply(branches, `[[`, "blocks"), recursive = FALSE)
