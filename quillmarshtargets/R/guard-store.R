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
#'   did not change.
#'
#' The other functions of targets that read `_targets.R` (`tar_outdated()`,
#' `tar_manifest()`, ...) take no lock, and change nothing in the store.
#'
#' @section Engine gap:
#' Stands in for: targets 1.12.0 refuses a second `tar_make()` only after
#' that run has rewritten the store's records, and appends onto a record
#' whose last line an append cut off. Retired by: `tar_make()` taking its
#' lock before it writes anything, and cutting a record's unfinished last
#' line as it reads the record.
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
  if (!targets::tar_active()) return(invisible(NULL))
  lock <- run_alone(store)
  mend_cut_record(store)
  invisible(lock)
}
