#' Read the blocks that a targets pipeline computed, only when all are current
#'
#' Returns the value of the dynamic branches of `name` (a target with
#' `pattern = map(...)`) from a [targets](https://docs.ropensci.org/targets/)
#' store, as `targets::tar_read()` does, but only when every block is the
#' one that the pipeline's present inputs give, and fails otherwise, naming
#' the blocks.
#'
#' With `tar_option_set(error = "continue")`, `targets::tar_make()` goes on
#' computing and keeping every other block when one fails, and ends with a
#' warning rather than an error. `targets::tar_read()` then returns the
#' branches of the last run in which all of them were computed: after a run
#' with other inputs, those inputs' values, without a word. `read_blocks()`
#' refuses both cases:
#' * a block whose computation failed in the last run: the error names each
#'   such block by its position among the branches, with its branch's name
#'   and error message;
#' * a target that is not up to date (inputs, code or a stored block changed
#'   since it was computed): the error says so.
#'
#' @param name The name of the target whose branches hold the blocks, as a
#'   character string.
#' @param script,store The pipeline's script and store, as
#'   `targets::tar_read()` and `targets::tar_outdated()` take them.
#'
#' @return The list of the branches' values, in the order of the blocks,
#'   without the branches' names.
#'
#' @section Errors:
#' * `"read_blocks(): 1 of the blocks of prediction failed in the last run: block 3 (prediction_d099d9d38c70771f): no prediction here"`
#' * `"read_blocks(): prediction is not up to date with the pipeline's inputs; run targets::tar_make() first"`
#' * Without the targets package: `"read_blocks() needs the targets package: install.packages(\"targets\")"`.
#'
#' @seealso `vignette("prediction-at-scale", package = "Quillmarsh")`, whose
#'   pipeline computes the blocks of a prediction.
#' @examples
#' \dontrun{
#' # In the folder of the pipeline of vignette("prediction-at-scale")
#' targets::tar_make()
#' blocks <- read_blocks("prediction")
#' }
#' @export
read_blocks <- function(name, script = targets::tar_config_get("script"),
                        store = targets::tar_config_get("store")) {
  if (!requireNamespace("targets", quietly = TRUE)) {
    stop("read_blocks() needs the targets package: install.packages(\"targets\")", call. = FALSE)
  }
  failed <- failed_blocks(name, store)
  if (length(failed) > 0) {
    stop(sprintf("read_blocks(): %d of the blocks of %s failed in the last run: %s", length(failed), name,
                 paste(failed, collapse = "; ")), call. = FALSE)
  }
  outdated <- targets::tar_outdated(names = tidyselect::all_of(name), script = script, store = store,
                                    reporter = "silent")
  if (length(outdated) > 0) {
    stop(sprintf("read_blocks(): %s is not up to date with the pipeline's inputs; run targets::tar_make() first",
                 name), call. = FALSE)
  }
  unname(targets::tar_read_raw(name, store = store))
}

# "block <position> (<branch>): <message>" for each of the branches that
# the record of `name` lists, in order, whose last run ended in an error.
# The metadata keeps the branches of earlier inputs too, failed ones
# among them: those are no blocks of the present target. A run that could
# not write its metadata to the end (a full disk) leaves the record of an
# earlier run: then the target is not up to date, and says so.
failed_blocks <- function(name, store) {
  meta <- targets::tar_meta(fields = tidyselect::all_of(c("error", "children")), store = store,
                            complete_only = FALSE)
  if (!name %in% meta$name) return(character())
  branches <- meta$children[[match(name, meta$name)]]
  errors <- meta$error[match(branches, meta$name)]
  failed <- which(!is.na(errors))
  sprintf("block %d (%s): %s", failed, branches[failed], errors[failed])
}
