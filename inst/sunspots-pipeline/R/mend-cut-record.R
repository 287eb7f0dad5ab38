# A record of the store cut short: targets appends each target's record to
# _targets/meta/meta as a line, and an append cut off (the process killed,
# the disk full) leaves the last line without its end. targets reads the
# cut line as a record, and the next run appends its own records onto it,
# after which no read of the store works and no run mends it. Run by
# tar_make(), under the pipeline's lock, before targets reads the store:
# cuts the file back to its last whole line, so that the run writes the
# records of the cut line again.
mend_cut_record <- function(store = tar_path_store()) {
  if (!tar_active()) return(invisible())
  record <- file.path(store, "meta", "meta")
  size <- file.size(record)
  if (is.na(size) || size == 0) return(invisible())
  if (last_byte(record, size) == charToRaw("\n")) return(invisible())
  bytes <- readBin(record, "raw", n = size)
  whole <- max(c(0, which(bytes == charToRaw("\n"))))
  # Cut in place: it needs no space on a disk that may be full.
  connection <- file(record, "r+b")
  on.exit(close(connection))
  seek(connection, whole, rw = "write")
  truncate(connection)
  invisible()
}

# The last byte of a file of `size` bytes, read alone: every run looks at it,
# and the record grows with the pipeline.
last_byte <- function(path, size) {
  connection <- file(path, "rb")
  on.exit(close(connection))
  seek(connection, size - 1)
  readBin(connection, "raw", n = 1)
}
