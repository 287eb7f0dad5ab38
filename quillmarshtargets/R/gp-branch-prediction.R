#' One branch's prediction, as a target of tar_gp_prediction() computes it
#'
#' `gp_branch_prediction()` predicts at each block of a branch in turn, with
#' [gp_block_prediction()], after seeding R's random numbers from the
#' prediction's name and the block's position: a block's draws are the same
#' whatever branch it is computed in, on whatever worker. An error names the
#' block it is in ("block 12: ...") where the branch has more than one.
#'
#' @inheritParams gp_block_prediction
#' @param branch The branch, as [gp_branches()] gives it.
#' @param name The prediction's name, a string.
#' @return The list of the branch's blocks' predictions.
#' @export
gp_branch_prediction <- function(predict, branch, model, name) {
  count <- length(branch$blocks)
  stop_if_crashed_before(targets::tar_name(), count)
  lapply(seq_len(count), function(i) {
    position <- branch$first + i - 1
    seed <- targets::tar_seed_create(sprintf("%s block %d", name, position))
    if (!is.na(seed)) set.seed(seed)
    tryCatch(gp_block_prediction(predict, branch$blocks[[i]], model), error = function(e) {
      if (count == 1) stop(e)
      stop(sprintf("block %d: %s", position, conditionMessage(e)), call. = FALSE)
    })
  })
}

# An error, for the branch of target `name`, where limit_task_time()'s
# controller has told the worker that the branch's workers crashed as many
# times in a row as the controller allows: computed again, it would end the
# run with crew's error, and leave every block not yet computed.
stop_if_crashed_before <- function(name, blocks) {
  crashes <- get0("quillmarshtargets_crashes", envir = globalenv(), inherits = FALSE)[name]
  if (is.null(crashes) || is.na(crashes)) return(invisible())
  words <- if (blocks == 1) c("this block's", "the block fails") else c("this branch's", "its blocks fail")
  stop(sprintf(paste("%s worker ended %d times in a row while computing it (killed, or out of memory?):",
                     "%s, and the other blocks go on"), words[1], crashes, words[2]), call. = FALSE)
}
