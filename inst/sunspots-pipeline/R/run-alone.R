# A second tar_make() of the pipeline while one runs: targets refuses it,
# but only after the second run has rewritten the store's records, which the
# running one then loses. This lock beside the store, taken as tar_make()
# reads _targets.R and before targets touches the store, refuses it first.
# The process that runs the pipeline holds it until that process ends,
# however it ends; the other functions of targets that read _targets.R
# (tar_outdated(), tar_manifest(), ...) take none.
run_alone <- function(store = tar_path_store()) {
  if (!tar_active()) return(NULL)
  lock_file <- paste0(store, ".lock")
  lock <- filelock::lock(lock_file, timeout = 0)
  if (is.null(lock)) {
    stop(sprintf(paste("another tar_make() of this pipeline is running (it holds %s): let it end, or end it,",
                       "before running another; targets::tar_progress_summary() shows how far it is"),
                 lock_file), call. = FALSE)
  }
  lock
}
