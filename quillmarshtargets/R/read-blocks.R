#' The blocks of a prediction, only when all are current and in their places
#'
#' targets' `tar_read()` returns a pattern's branches of the last
#' run that completed them all, whatever the inputs are now, says nothing of
#' a branch that failed since, and returns what the store's record of the
#' pattern lists, cut short or out of order as it may be.
#'
#' `read_blocks("prediction")`, of a prediction that [tar_gp_prediction()]
#' made, returns the list of the branches' values, in the order of the blocks
#' and without their names, as `tar_read()` does, but
#' fails, naming them, when any block failed in the last run
#' ("read_blocks(): 1 of the blocks of prediction failed in the last run:
#' block 3 (prediction_d099d9d38c70771f): no prediction here"); when the
#' target is not up to date: its inputs, its code or a stored block changed
#' since it was computed ("read_blocks(): prediction is not up to date with
#' the pipeline's inputs; run targets::tar_make() first"); and when the
#' values are not a prediction for each block of `branches`, in order
#' ([gp_block_prediction()] notes each one's points). No run rewrites the
#' store while it reads ([guard_store()]): during one, it fails
#' ("read_blocks(): a tar_make() of this pipeline is running ...").
#'
#' @section Engine gap:
#' Stands in for: targets 1.12.0's `tar_read()` returns a pattern's branches
#' whether or not they are current, whole and in order. Retired by: a
#' `tar_read()` that fails unless the target is up to date and its record
#' whole.
#'
#' @param name The prediction target's name, a string, as `tar_read_raw()` takes it.
#' @param branches The name of the target of the branches' blocks of points.
#' @param script The pipeline's script, as `targets::tar_outdated()` takes it.
#' @param store The pipeline's store, as `targets::tar_read()` takes it.
#' @return The list of the blocks' predictions, in the order of the blocks, without their names.
#' @export
read_blocks <- function(name, branches = paste0(name, "_branches"), script = targets::tar_config_get("script"),
                        store = targets::tar_config_get("store")) {
  lock <- read_alone(store)
  if (!is.null(lock)) on.exit(filelock::unlock(lock))
  # An emptied record, which the next tar_make() removes, holds nothing.
  record <- file.path(store, "meta", "meta")
  if (isTRUE(file.size(record) == 0)) stop_not_up_to_date(name)
  if (file.exists(record)) refuse_headless_record(record, "read_blocks(): ")
  # With its branches that the present inputs give: a block that failed
  # under earlier inputs is no block of them.
  outdated <- targets::tar_outdated(names = tidyselect::all_of(name), branches = TRUE, script = script,
                                    store = store, reporter = "silent")
  failed <- failed_branches(name, branches, store, outdated)
  if (length(failed) > 0) {
    stop(sprintf("read_blocks(): %d of the blocks of %s failed in the last run: %s", attr(failed, "blocks"), name,
                 paste(failed, collapse = "; ")), call. = FALSE)
  }
  if (length(outdated) > 0) stop_not_up_to_date(name)
  # A record that names a branch the store does not hold fails the read.
  values <- tryCatch(unlist(unname(targets::tar_read_raw(name, store = store)), recursive = FALSE),
                     tar_condition_validate = function(e) NULL)
  asked <- blocks_of(targets::tar_read_raw(branches, store = store))
  if (!identical(lapply(values, attr, "points"), lapply(asked, block_points))) {
    stop(sprintf(paste("read_blocks(): the store's record of %s does not give the %d blocks of %s in order:",
                       "run targets::tar_invalidate(%s), then targets::tar_make(), which computes them again"),
                 name, length(asked), branches, name), call. = FALSE)
  }
  lapply(values, `attr<-`, "points", NULL)
}

stop_not_up_to_date <- function(name) {
  stop(sprintf("read_blocks(): %s is not up to date with the pipeline's inputs; run targets::tar_make() first", name),
       call. = FALSE)
}

# "block <position> (<branch>): <message>", or "blocks <first> to <last>
# (<branch>): ..." for a branch of several, for each of the branches that
# the record of `name` lists, in order, whose last run ended in an error,
# and that are among the `outdated` branches of the present inputs. The
# metadata keeps the branches of earlier inputs too, failed ones among
# them: those are no blocks of the present target. A run that could not
# write its metadata to the end (a full disk) leaves the record of an
# earlier run: then the target is not up to date, and says so. Its
# attribute "blocks" counts the blocks of those branches.
failed_branches <- function(name, branches, store, outdated) {
  meta <- targets::tar_meta(fields = tidyselect::all_of(c("error", "children")), store = store,
                            complete_only = FALSE)
  if (!name %in% meta$name) return(character())
  children <- meta$children[[match(name, meta$name)]]
  errors <- meta$error[match(children, meta$name)]
  failed <- which(!is.na(errors) & children %in% outdated)
  if (length(failed) == 0) return(character())
  failed_points <- targets::tar_read_raw(branches, store = store)[failed]
  structure(sprintf("%s (%s): %s", blocks_named(failed_points), children[failed], errors[failed]),
            blocks = length(blocks_of(failed_points)))
}

# "block 4" for a branch of one block, "blocks 9 to 16" for one of several.
blocks_named <- function(branches) {
  vapply(branches, function(branch) {
    last <- branch$first + length(branch$blocks) - 1
    if (last == branch$first) sprintf("block %d", last) else sprintf("blocks %d to %d", branch$first, last)
  }, character(1))
}
