# What the pipeline's values are computed with beyond its own code and
# inputs: the installed Quillmarsh (its R code and compiled library, by
# content, so that a rebuild of the same version counts), R, the BLAS and
# LAPACK that R loaded, and the data set. targets follows the code and
# objects of the pipeline's own session, and with tar_option_set(imports =
# ...) a package's R code and data sets, but never a compiled library, R or
# the BLAS: so _targets.R hands all of them to the model, and a change of
# any fits the model, and computes every block, again.
#
# The files are taken in the order of their bytes: list.files() sorts the
# paths by the session's collation, which puts libs/ before R/ in a UTF-8
# English session and after it under LANG=C (a batch job's, cron's), so
# that a store computed in one would never be up to date in the other.
computed_with <- function() {
  quillmarsh <- sort(list.files(system.file(c("R", "libs"), package = "Quillmarsh"), recursive = TRUE,
                                full.names = TRUE), method = "radix")
  libraries <- c(extSoftVersion()[["BLAS"]], La_library())
  list(quillmarsh = unname(tools::md5sum(quillmarsh)),
       r = R.version.string,
       blas_lapack = unname(tools::md5sum(normalizePath(libraries[nzchar(libraries)]))),
       data = sunspot.month)
}
