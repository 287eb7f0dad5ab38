# What the pipeline's values are computed with beyond its own code and
# inputs: the installed Quillmarsh (its R code and compiled library, by
# content, so that a rebuild of the same version counts), R, the BLAS and
# LAPACK that R loaded, and the data set. targets follows only the code and
# objects of the pipeline's own session, none of these, so _targets.R hands
# them to the model: a change of any of them fits the model, and computes
# every block, again.
computed_with <- function() {
  quillmarsh <- list.files(system.file(c("R", "libs"), package = "Quillmarsh"), recursive = TRUE,
                           full.names = TRUE)
  libraries <- c(extSoftVersion()[["BLAS"]], La_library())
  list(quillmarsh = unname(tools::md5sum(quillmarsh)),
       r = R.version.string,
       blas_lapack = unname(tools::md5sum(normalizePath(libraries[nzchar(libraries)]))),
       data = sunspot.month)
}
