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
  # R gives the system's reason for a failed write only in a warning, and
  # only as it closes a file whose buffer it cannot write out; a write too
  # large for the buffer that falls short says "problem writing to
  # connection" alone. A byte more, left in the buffer after such a write,
  # has closing the file say why.
  reasons <- character()
  fell_short <- FALSE
  withCallingHandlers({
    connection <- file(path, "wb", raw = TRUE)
    tryCatch({
      writeBin(bytes, connection)
      if (fell_short) writeBin(as.raw(0), connection)
    }, finally = close(connection))
  }, warning = function(warning) {
    said <- conditionMessage(warning)
    if (identical(said, "problem writing to connection")) {
      fell_short <<- TRUE
    } else {
      reasons <<- c(reasons, trimws(sub("^Problem closing connection:", "", said)))
    }
    invokeRestart("muffleWarning")
  })
  reached <- file.size(path)
  if (!identical(reached, as.numeric(length(bytes)))) {
    said <- paste(unique(c(reasons, "is its file system full?")), collapse = "; ")
    stop(sprintf("only %.0f of the %.0f bytes written reached '%s': %s", reached, as.numeric(length(bytes)),
                 path, said), call. = FALSE)
  }
}
