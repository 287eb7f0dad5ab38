# A storage format whose every write is checked to be whole. With targets'
# own "rds" format, a file system that fills up can leave an empty file that
# targets records as the target's value: saveRDS() writes a small value into
# a buffer, and nothing says so when the buffer cannot be written out as the
# file is closed. Every later run then finds the target up to date, and
# reading it fails with "error reading from connection".
#
# checked_rds(), for tar_option_set(format = ...), stores each value as
# saveRDS(compress = FALSE) does, so that readRDS() reads its files too, and
# checks the file's size against the bytes written: a file that holds fewer
# fails its target, naming the file and the system's reason where R gives
# it ("only 0 of the 5305 bytes written reached
# '_targets/scratch/prediction_016ee6b9d432391b': No space left on device;
# is its file system full?"). A block's doubles would shrink little under
# compression, which takes longer than the write. With error = "continue",
# the other targets go on, and once there is space the next run computes
# those that failed.
checked_rds <- function() {
  targets::tar_format(read = function(path) readRDS(path), write = write_whole_rds)
}

# Writes `object` to `path` as saveRDS(compress = FALSE) does, and fails
# unless the file holds every byte. targets runs it from its code alone,
# without the environment around it.
write_whole_rds <- function(object, path) {
  bytes <- serialize(object, connection = NULL)
  # R says why a write fell short only in a warning, when it says it at all.
  reasons <- character()
  withCallingHandlers(writeBin(bytes, path), warning = function(warning) {
    reasons <<- c(reasons, trimws(sub("^Problem closing connection:", "", conditionMessage(warning))))
    invokeRestart("muffleWarning")
  })
  reached <- file.size(path)
  if (!identical(reached, as.numeric(length(bytes)))) {
    said <- paste(unique(c(reasons, "is its file system full?")), collapse = "; ")
    stop(sprintf("only %.0f of the %.0f bytes written reached '%s': %s", reached, as.numeric(length(bytes)),
                 path, said), call. = FALSE)
  }
}
