#' Targets that predict with a Gaussian process at many points, block by block
#'
#' `tar_gp_prediction()` makes the targets of one prediction: the fitted
#' model, the new points, their blocks in branches, and the prediction, one
#' dynamic branch per run of blocks. `tar_make()` then computes each branch
#' on a worker as soon as one is free, keeps it in the store as soon as it is
#' done, and, run again, computes only the branches that are missing or out
#' of date.
#' [read_blocks()] reads the prediction back, whole or not at all.
#'
#' @section The model and the block function:
#' `model` is an expression that fits the model and returns it as a list,
#' which holds `x`, the points it was fitted to: a vector of scalar points,
#' or a matrix with one point a row. Its other elements are the model's own.
#'
#' `predict` is a function `predict(points, model)` that predicts at the
#' points of one block, which are as `points` gives them: a vector, or a
#' matrix with one point a row. It returns a list holding `mean` and `sd`,
#' each with one element per point of the block, and may hold more. A block
#' that returns anything else fails, naming its points, rather than be kept
#' as if it were whole.
#'
#' The blocks are runs of consecutive points: as many as keep a block's
#' cross-covariance, `NROW(model$x)` rows of doubles per point, under
#' `block_bytes`. Below 32 MB, glibc's largest threshold for serving an
#' allocation with fresh pages, R gets the memory of one block's matrices back
#' for the next.
#'
#' @section Branches:
#' The session spends some hundredths of a second on each branch (its record,
#' its stored value, sending its inputs and taking its result), however
#' long the branch computes; with a fast model and many workers it cannot
#' keep up with branches of one block. So a branch computes a run of
#' consecutive blocks, one after the other on its worker, as many as take
#' at least `branch_seconds`: [gp_blocks_per_branch()] times the block
#' function at a 16th of a block once, in the session, when the model or the
#' block function change. With the default of 2.5 seconds, the session's part is
#' under 2% of a branch's. Towards the end the branches are shorter, down to
#' a block ([gp_branches()]), so that the workers end close together. A
#' worker lost in a branch costs the branch's blocks
#' not yet kept, at most some `branch_seconds` or one block's time, whichever
#' is longer; `branch_seconds = 0` gives a block a branch. A block's random
#' numbers are the same whatever its branch ([gp_branch_prediction()]), and
#' the reader and the errors name blocks.
#'
#' @section What decides "up to date":
#' targets follows the code and values of the pipeline's own session. The
#' model target also holds what its values are computed with beyond that:
#' each of `packages` by content (its R code, compiled library and data
#' sets, so that a rebuild of the same version counts), R, and the BLAS and
#' LAPACK that R loaded. A change of any of them fits the model, and
#' computes every block, again. The model and every block are computed with
#' the BLAS on one thread ([with_one_blas_thread()]), wherever they run: how
#' many threads OpenBLAS or MKL share a product among changes its last bits,
#' and a store resumed elsewhere would otherwise mix blocks of two numbers.
#'
#' @section Storage:
#' This session computes the model, the points and the blocks itself, and
#' stops the run at any failure of them; only the blocks' predictions go to
#' the workers, and a block that fails leaves the others to be computed and
#' kept. Only this session reads and writes the store, and every value is
#' written in a format that fails its target when the file system does not
#' take it whole, as when it is full, rather than record it as done: the
#' system's reason in its error ("only 0 of the 5305 bytes written reached
#' '_targets/scratch/prediction_016ee6b9d432391b': No space left on device;
#' is its file system full?").
#'
#' @section Engine gap:
#' Stands in for: targets 1.12.0's `"rds"` format records a file that a full
#' disk left empty as the target's value. Retired by: targets checking that
#' every byte of a stored value reached the file.
#'
#' @param name The prediction target's name, a symbol. The others are named
#'   after it: `<name>_model`, `<name>_points`, `<name>_blocks_per_branch`
#'   and `<name>_branches`. Give the
#'   pipeline's functions other names: targets ignores a function of a
#'   target's name, warning so, and would not follow its code.
#' @param model An expression that returns the fitted model, as described
#'   below.
#' @param points An expression that returns the points to predict at: a
#'   vector, or a matrix with one point a row.
#' @param predict The block function, as described below: a symbol, or a
#'   function expression, which targets follows as it follows the
#'   pipeline's code.
#' @param block_bytes The largest size of a block's cross-covariance, in
#'   bytes.
#' @param branch_seconds The least time a branch computes for, in seconds,
#'   as the session's machine times a block: `0` for a block a branch.
#' @param packages The installed packages that the model and the blocks are
#'   computed with, loaded on every worker, and followed by content.
#' @return A list of five targets, for the list that ends `_targets.R`.
#' @seealso [use_gp_prediction()], which writes a project of this, and
#'   [guard_store()], which its `_targets.R` calls first.
#' @examples
#' # A _targets.R of this, as use_gp_prediction() writes one:
#' # tar_gp_prediction(prediction, model = sunspot_model(),
#' #                   points = new_points_over(1e6), predict = predict_block)
#' @export
tar_gp_prediction <- function(name, model, points, predict, block_bytes = 30 * 2^20, branch_seconds = 2.5,
                              packages = "Quillmarsh") {
  name <- targets::tar_deparse_language(substitute(name))
  targets::tar_assert_nonmissing(name, "tar_gp_prediction() needs the prediction's `name`")
  stop_unless_positive_number(block_bytes, "block_bytes")
  if (!is.numeric(branch_seconds) || length(branch_seconds) != 1 || is.na(branch_seconds) || branch_seconds < 0) {
    stop("`branch_seconds` must be one number, 0 or more", call. = FALSE)
  }
  named <- function(part) as.symbol(paste0(name, "_", part))
  software <- computed_with(packages)
  stored <- function(target_name, command, ...) {
    # Only this session reads and writes the store: each worker gets its
    # block's inputs over the network and sends its prediction back, so the
    # workers need not see the store's folder, and none can write into it.
    targets::tar_target_raw(target_name, command, packages = packages, format = checked_rds(), storage = "main",
                            retrieval = "main", ...)
  }
  in_session <- function(target_name, command, ...) {
    stored(target_name, command, deployment = "main", error = "stop", ...)
  }
  list(
    in_session(paste0(name, "_model"), substitute(
      c(quillmarshtargets::with_one_blas_thread(model), list(computed_with = software)),
      list(model = substitute(model), software = software))),
    in_session(paste0(name, "_points"), substitute(points)),
    # Computed again only with the model or the block function, after which
    # every block is computed again anyway: the branches of new points keep
    # their sizes, however another timing would have come out.
    in_session(paste0(name, "_blocks_per_branch"), substitute(
      quillmarshtargets::gp_blocks_per_branch(predict, model, block_bytes, branch_seconds),
      list(predict = substitute(predict), model = named("model"), block_bytes = block_bytes,
           branch_seconds = branch_seconds))),
    in_session(paste0(name, "_branches"), substitute(
      quillmarshtargets::gp_branches(quillmarshtargets::gp_blocks(points, model, block_bytes), blocks_per_branch),
      list(points = named("points"), model = named("model"), block_bytes = block_bytes,
           blocks_per_branch = named("blocks_per_branch"))),
      iteration = "list"),
    stored(name, substitute(
      quillmarshtargets::gp_branch_prediction(predict, branches, model, name),
      list(predict = substitute(predict), branches = named("branches"), model = named("model"), name = name)),
      pattern = substitute(map(branches), list(branches = named("branches"))), iteration = "list",
      error = "continue")
  )
}

stop_unless_positive_number <- function(value, name) {
  if (!is.numeric(value) || length(value) != 1 || is.na(value) || value <= 0) {
    stop(sprintf("`%s` must be one positive number", name), call. = FALSE)
  }
}
