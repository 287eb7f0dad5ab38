# A record of the store cut short: targets appends each target's record to
# _targets/meta/meta as a line, and an append cut off (the process killed,
# the disk full) leaves the last line without its end. targets reads the
# cut line as a record, and the next run appends its own records onto it,
# after which no read of the store works and no run mends it. Run by
# tar_make(), under the pipeline's lock, before targets reads the store:
# cuts the file back to its last whole line, so that the run writes the
# records of the cut line again.
#
# An emptied record, or one cut within its first line, holds nothing, and
# is removed: the run computes every target again. One whose first line is
# not targets' header (its first lines lost, or another file put in its
# place) is refused, saying what mends it: targets would read it with
# internal errors in every function.
mend_cut_record <- function(store) {
  record <- file.path(store, "meta", "meta")
  size <- file.size(record)
  if (is.na(size)) return(invisible())
  whole <- whole_lines_size(record, size)
  if (whole == 0) {
    unlink(record)
    return(invisible())
  }
  refuse_headless_record(record)
  if (whole == size) return(invisible())
  # Cut in place: it needs no space on a disk that may be full.
  connection <- file(record, "r+b")
  on.exit(close(connection))
  seek(connection, whole, rw = "write")
  truncate(connection)
  invisible()
}

# The bytes of the file's whole lines, up to the end of its last line: the
# whole file, unless it was cut.
whole_lines_size <- function(record, size) {
  if (size > 0 && last_byte(record, size) == charToRaw("\n")) return(size)
  bytes <- readBin(record, "raw", n = size)
  max(c(0, which(bytes == charToRaw("\n"))))
}

# An error, after `who`, when the record at `record`, a file that is not
# empty, does not begin with targets' header line.
refuse_headless_record <- function(record, who = "") {
  if (startsWith(readLines(record, n = 1, warn = FALSE), "name|")) return(invisible())
  stop(sprintf(paste("%sthe store's record %s has lost its first line, and targets cannot read it:",
                     "run targets::tar_destroy(destroy = \"meta\"), then targets::tar_make(), which computes",
                     "every target again"), who, record), call. = FALSE)
}

# The last byte of a file of `size` bytes, read alone: every run looks at it,
# and the record grows with the pipeline.
last_byte <- function(path, size) {
  connection <- file(path, "rb")
  on.exit(close(connection))
  seek(connection, size - 1)
  readBin(connection, "raw", n = 1)
}
