# A storage format whose every write is checked to be whole. With targets'
# own "rds" format, a file system that fills up can leave an empty file that
# targets records as the target's value: saveRDS() writes a small value into
# a buffer, and nothing says so when the buffer cannot be written out as the
# file is closed. Every later run then finds the target up to date, and
# reading it fails with "error reading from connection".
#
# checked_rds(), for tar_option_set(format = ...), stores each value as R's
# serialization of it, compressed with memCompress() (zlib, as "rds"
# compresses), and checks the file's size against the bytes written: a file
# that holds fewer fails its target, naming the file ("only 0 of the 5305
# bytes written reached '_targets/scratch/prediction_016ee6b9d432391b': is
# its file system full?"). With error = "continue", the other targets go
# on, and once there is space the next run computes those that failed.
checked_rds <- function() {
  # targets runs these two functions from their code alone, without the
  # environment around them.
  targets::tar_format(
    read = function(path) unserialize(memDecompress(readBin(path, "raw", n = file.size(path)), type = "gzip")),
    write = function(object, path) {
      bytes <- memCompress(serialize(object, connection = NULL), type = "gzip")
      # A short write warns "problem writing to connection"; the size below
      # says more.
      suppressWarnings(writeBin(bytes, path))
      reached <- file.size(path)
      if (!identical(reached, as.numeric(length(bytes)))) {
        stop(sprintf("only %.0f of the %.0f bytes written reached '%s': is its file system full?",
                     reached, as.numeric(length(bytes)), path), call. = FALSE)
      }
    }
  )
}
