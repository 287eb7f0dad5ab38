#' Write a project that predicts with a Gaussian process in blocks
#'
#' `use_gp_prediction()` writes the three files of a targets project of
#' [tar_gp_prediction()], as `targets::use_targets()` writes its own:
#'
#' * `_targets.R`, which guards the store ([guard_store()]), names the number
#'   of points and the blocks' size, and makes the prediction's targets;
#' * `R/model.R`, the model to fit and its block function, as
#'   [tar_gp_prediction()] describes them: to begin with, the sunspot model
#'   of `vignette("prediction-at-scale", package = "Quillmarsh")`, to be
#'   replaced by one's own;
#' * `R/workers.R`, the function `workers()` that gives the crew controller
#'   of the workers: two processes of this machine (`"local"`), jobs of a
#'   Slurm cluster (`"slurm"`), or processes on other hosts over SSH
#'   (`"ssh"`).
#'
#' `tar_make()` in the folder then runs the pipeline, and [read_blocks()]
#' reads its prediction.
#'
#' @param path The project's folder, which is made if need be.
#' @param workers Where the blocks run: `"local"`, `"slurm"` or `"ssh"`.
#' @param overwrite Whether to replace files of these names that are there
#'   already. Without it, a project that has any of them is left as it is,
#'   and an error names them.
#' @return The paths of the files written, invisibly.
#' @examplesIf requireNamespace("Quillmarsh", quietly = TRUE)
#' project <- file.path(tempdir(), "prediction")
#' use_gp_prediction(project)
#' list.files(project, recursive = TRUE)
#' @export
use_gp_prediction <- function(path = ".", workers = c("local", "slurm", "ssh"), overwrite = FALSE) {
  workers <- match.arg(workers)
  templates <- system.file("templates", package = "quillmarshtargets", mustWork = TRUE)
  model <- system.file("sunspots", "sunspots.R", package = "Quillmarsh", mustWork = TRUE)
  from <- c(file.path(templates, c("_targets.R", paste0("workers-", workers, ".R"))), model)
  to <- file.path(path, c("_targets.R", file.path("R", c("workers.R", "model.R"))))
  there <- to[file.exists(to)]
  if (!overwrite && length(there) > 0) {
    stop(sprintf("use_gp_prediction() writes no file over one that is there: %s (overwrite = TRUE replaces them)",
                 paste(there, collapse = ", ")), call. = FALSE)
  }
  dir.create(file.path(path, "R"), recursive = TRUE, showWarnings = FALSE)
  copied <- file.copy(from, to, overwrite = TRUE)
  if (!all(copied)) stop(sprintf("could not write %s", paste(to[!copied], collapse = ", ")), call. = FALSE)
  invisible(to)
}
