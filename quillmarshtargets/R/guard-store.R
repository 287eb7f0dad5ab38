#' The store's guard, for the first lines of `_targets.R`
#'
#' `guard_store()` does, as `tar_make()` reads `_targets.R` and before
#' targets touches the store, what keeps a long job's store whole:
#'
#' * it takes a lock beside the store (`_targets.lock`), which the process
#'   running the pipeline holds until it ends, however it ends, and refuses a
#'   second run while one holds it ("another tar_make() of this pipeline is
#'   running ..."). targets refuses that second run too, but only after it
#'   has rewritten the store's records, which the running one then loses. A
#'   run started during a [read_blocks()], which holds the lock shared,
#'   waits for the read to end, saying so;
#' * it mends a record that an append cut off, as a process killed or a full
#'   disk leave it, and removes an emptied one. targets would read the cut
#'   line as a record and append the next run's records onto it, after which
#'   no read of the store works. A record whose first line is lost is
#'   refused, saying what mends it;
#' * it has targets hash every stored value before each run, and in
#'   `tar_outdated()` (`tar_option_set(trust_timestamps = FALSE)`), so that a
#'   damaged file is found, and computed again, even where its size and time
#'   did not change;
#' * as `tar_destroy()` reads `_targets.R`, it refuses it while a run or a
#'   read holds the lock ("the store is in use ..."): targets would delete
#'   the store under the run, whose blocks would then fail with words that
#'   do not say why, and which would end as if it had done its work.
#'
#' The other functions of targets that read `_targets.R` (`tar_outdated()`,
#' `tar_manifest()`, ...) take no lock, and change nothing in the store.
#' `tar_destroy()` reads `_targets.R` only with `destroy = "all"`, its
#' default, or `"cloud"`. With another `destroy`, and `tar_delete()` and
#' `tar_meta_delete()`, targets deletes before it reads `_targets.R`, or
#' without reading it: nothing can refuse them.
#'
#' @section Engine gap:
#' Stands in for: targets 1.12.0 refuses a second `tar_make()` only after
#' that run has rewritten the store's records, and appends onto a record
#' whose last line an append cut off, and it lets `tar_destroy()` remove the
#' store of a running `tar_make()`. Retired by: `tar_make()` taking its lock
#' before it writes anything, the functions that delete the store taking the
#' same lock, and cutting a record's unfinished last line as it reads the
#' record.
#'
#' @param store The pipeline's store.
#' @return The lock, invisibly, or `NULL` outside `tar_make()`. Keep it in
#'   a variable of `_targets.R` (`store_guard <- guard_store()`): the lock
#'   ends with the last reference to it.
#' @export
guard_store <- function(store = targets::tar_path_store()) {
  # tar_outdated(), which read_blocks() asks, must hash the stored values
  # as tar_make() does.
  targets::tar_option_set(trust_timestamps = FALSE)
  if (!targets::tar_active()) {
    if (read_to_delete_the_store()) refuse_while_in_use(store)
    return(invisible(NULL))
  }
  lock <- run_alone(store)
  mend_cut_record(store)
  invisible(lock)
}
