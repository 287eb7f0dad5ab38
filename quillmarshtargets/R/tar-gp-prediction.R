#' Targets that predict with a Gaussian process at many points, block by block
#'
#' `tar_gp_prediction()` makes the targets of one prediction: the fitted
#' model, the new points, their blocks, and the prediction, one dynamic
#' branch per block. `tar_make()` then computes each block on a worker as soon
#' as one is free, keeps it in the store as soon as it is done, and, run
#' again, computes only the blocks that are missing or out of date.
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
#'   after it: `<name>_model`, `<name>_points` and `<name>_blocks`. Give the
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
#' @param packages The installed packages that the model and the blocks are
#'   computed with, loaded on every worker, and followed by content.
#' @return A list of four targets, for the list that ends `_targets.R`.
#' @seealso [use_gp_prediction()], which writes a project of this, and
#'   [guard_store()], which its `_targets.R` calls first.
#' @examples
#' # A _targets.R of this, as use_gp_prediction() writes one:
#' # tar_gp_prediction(prediction, model = sunspot_model(),
#' #                   points = new_points_over(1e6), predict = predict_block)
#' @export
tar_gp_prediction <- function(name, model, points, predict, block_bytes = 30 * 2^20,
                              packages = "Quillmarsh") {
  name <- targets::tar_deparse_language(substitute(name))
  targets::tar_assert_nonmissing(name, "tar_gp_prediction() needs the prediction's `name`")
  stop_unless_positive_number(block_bytes, "block_bytes")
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
    in_session(paste0(name, "_blocks"), substitute(
      quillmarshtargets::gp_blocks(points, model, block_bytes),
      list(points = named("points"), model = named("model"), block_bytes = block_bytes)),
      iteration = "list"),
    stored(name, substitute(
      quillmarshtargets::gp_block_prediction(predict, blocks, model),
      list(predict = substitute(predict), blocks = named("blocks"), model = named("model"))),
      pattern = substitute(map(blocks), list(blocks = named("blocks"))), iteration = "list",
      error = "continue")
  )
}

stop_unless_positive_number <- function(value, name) {
  if (!is.numeric(value) || length(value) != 1 || is.na(value) || value <= 0) {
    stop(sprintf("`%s` must be one positive number", name), call. = FALSE)
  }
}
