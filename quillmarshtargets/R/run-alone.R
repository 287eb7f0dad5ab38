# A second tar_make() of the pipeline while one runs: targets refuses it,
# but only after the second run has rewritten the store's records, which the
# running one then loses. This lock beside the store, taken as tar_make()
# reads _targets.R and before targets touches the store, refuses it first.
# The process that runs the pipeline holds it until that process ends,
# however it ends; the other functions of targets that read _targets.R
# (tar_outdated(), tar_manifest(), ...) take none.
#
# read_blocks() holds the same lock, shared, from its check of the store to
# its last read (read_alone()): a run, which rewrites every block of a new
# build in place under the same names, would otherwise give a read that
# began before it blocks of both builds. A run started during a read waits
# for it, saying so; a read started during a run is refused.
run_alone <- function(store) {
  lock_file <- store_lock_file(store)
  lock <- filelock::lock(lock_file, timeout = 0)
  if (is.null(lock) && !run_holds(lock_file)) {
    message(sprintf("waiting for the reads of this store that hold %s to end", lock_file))
    lock <- filelock::lock(lock_file)
  }
  if (is.null(lock)) {
    stop(sprintf(paste("another tar_make() of this pipeline is running (it holds %s): let it end, or end it,",
                       "before running another; targets::tar_progress_summary() shows how far it is"),
                 lock_file), call. = FALSE)
  }
  lock
}

# The lock of a read of the store, held until it is unlocked or the
# session ends; an error when a run holds the lock. A session that ran the
# pipeline itself (tar_make(callr_function = NULL)) holds the run's lock,
# which filelock does not share with the same process: that session's
# reads need none, and get NULL.
read_alone <- function(store) {
  lock_file <- store_lock_file(store)
  lock <- tryCatch(filelock::lock(lock_file, exclusive = FALSE, timeout = 0), error = function(e) {
    if (!grepl("already has an exclusive lock", conditionMessage(e), fixed = TRUE)) stop(e)
    FALSE
  })
  if (isFALSE(lock)) return(NULL)
  if (is.null(lock)) {
    stop(sprintf(paste("read_blocks(): a tar_make() of this pipeline is running (it holds %s), and rewrites",
                       "the store: read it once the run has ended; targets::tar_progress_summary() shows how far",
                       "it is"), lock_file), call. = FALSE)
  }
  lock
}

store_lock_file <- function(store) paste0(store, ".lock")

# Whether _targets.R is being read for its options by tar_destroy(), before
# it deletes the store (or by targets' functions that sync the store's
# records with a cloud, before they replace them): these read it in a
# process of its own, which ends by exporting the options. The functions
# that run or inspect the pipeline read it otherwise.
read_to_delete_the_store <- function() {
  callers <- lapply(seq_len(sys.nframe()), sys.function)
  any(vapply(callers, function(caller) "tar_option_export" %in% all.names(body(caller)), logical(1)))
}

refuse_while_in_use <- function(store) {
  lock_file <- store_lock_file(store)
  lock <- filelock::lock(lock_file, timeout = 0)
  if (is.null(lock)) {
    stop(sprintf(paste("the store is in use: a tar_make() of this pipeline is running, or a read_blocks() reads it",
                       "(it holds %s); targets would delete or replace the store under it: let it end, or end it,",
                       "first"), lock_file), call. = FALSE)
  }
  filelock::unlock(lock)
}

# Whether a run holds the lock, rather than only reads, which share it.
run_holds <- function(lock_file) {
  shared <- filelock::lock(lock_file, exclusive = FALSE, timeout = 0)
  if (is.null(shared)) return(TRUE)
  filelock::unlock(shared)
  FALSE
}
