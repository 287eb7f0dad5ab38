#' A targets storage format whose every write is checked to be whole
#'
#' Returns a storage format for `targets::tar_option_set(format = ...)` or
#' `targets::tar_target(format = ...)`: each value is stored as R's
#' serialization of it, compressed with [memCompress()] (zlib, as
#' `format = "rds"` compresses), and read back with [memDecompress()] and
#' [unserialize()]. After each write, the file's size is checked against the
#' bytes written; a file that holds fewer is an error of its target.
#'
#' A file system that fills up while targets writes can take fewer bytes
#' than written without a word from R: [saveRDS()] writes a small value
#' into a buffer, and when the buffer cannot be written out as the file is
#' closed, nothing says so. targets, with its own `"rds"` format, then
#' records the empty file as the target's value, with the hash of an empty
#' file, so that every later run finds it up to date and reading it fails
#' with "error reading from connection". With this format, such a target
#' fails in the run that wrote it, with an error that names the file; with
#' `tar_option_set(error = "continue")` the others go on, and once there is
#' space the next run computes the targets that failed.
#'
#' @return A storage format, as `targets::tar_format()` makes one.
#'
#' @section Errors:
#' Of a target whose file the file system did not take whole:
#' `"only 0 of the 5305 bytes written reached '_targets/scratch/prediction_016ee6b9d432391b': is its file system full?"`
#' (targets writes each file in its `scratch` folder first).
#'
#' Without the targets package:
#' `"checked_rds() needs the targets package: install.packages(\"targets\")"`.
#'
#' @seealso `vignette("prediction-at-scale", package = "Quillmarsh")`, whose
#'   pipeline stores every target so.
#' @examples
#' \dontrun{
#' # In a pipeline's _targets.R
#' targets::tar_option_set(format = checked_rds())
#' }
#' @export
checked_rds <- function() {
  if (!requireNamespace("targets", quietly = TRUE)) {
    stop("checked_rds() needs the targets package: install.packages(\"targets\")", call. = FALSE)
  }
  # targets runs these two functions from their code alone, without this
  # package's namespace around them.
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
