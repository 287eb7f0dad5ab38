#' The branches of tar_gp_prediction(): runs of blocks, sized by their work
#'
#' The session spends some tens of milliseconds on each branch of a run
#' (its record, its stored value, and the sending of its inputs and its
#' result), whatever the branch computes. A branch of one block of a fast
#' model would spend as long again in the session as on its worker.
#' `gp_blocks_per_branch()` times `predict()` at one block's worth of the
#' model's own points, in this session with the BLAS on one thread, and
#' gives as many blocks as make a branch's work at least `branch_seconds`;
#' `gp_branches()` then cuts the blocks into runs of that many.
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
  # A block of the model's own points, which are points to predict at.
  probe <- rows_of(model$x, rep_len(seq_len(NROW(model$x)), block_size(model, block_bytes)))
  seconds <- system.time(with_one_blas_thread(predict(probe, model)))[["elapsed"]]
  # system.time() counts in milliseconds.
  as.integer(min(max(1, ceiling(branch_seconds / max(seconds, 0.001))), .Machine$integer.max))
}

#' @rdname gp_blocks_per_branch
#' @export
gp_branches <- function(blocks, blocks_per_branch) {
  firsts <- seq(1, length(blocks), by = blocks_per_branch)
  lapply(firsts, function(first) {
    list(first = first, blocks = blocks[first:min(first + blocks_per_branch - 1, length(blocks))])
  })
}

# The blocks of the branches, in order.
blocks_of <- function(branches) unlist(lapply(branches, `[[`, "blocks"), recursive = FALSE)
