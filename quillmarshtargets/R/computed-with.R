# What the values of tar_gp_prediction() are computed with beyond the
# pipeline's own code and inputs: each of the installed `packages` by
# content (its R code, compiled library and data sets, so that a rebuild of
# the same version counts), R, and the BLAS and LAPACK that R loaded.
# targets follows the code and objects of the pipeline's own session, and
# with tar_option_set(imports = ...) a package's R code and data sets, but
# never a compiled library, R or the BLAS: so the model target holds all of
# them, and a change of any fits the model, and computes every block, again.
#
# The files are taken in the order of their bytes: list.files() sorts the
# paths by the session's collation, which puts libs/ before R/ in a UTF-8
# English session and after it under LANG=C (a batch job's, cron's), so
# that a store computed in one would never be up to date in the other.
computed_with <- function(packages) {
  libraries <- c(extSoftVersion()[["BLAS"]], La_library())
  list(packages = lapply(stats::setNames(nm = packages), package_content),
       r = R.version.string,
       blas_lapack = unname(tools::md5sum(normalizePath(libraries[nzchar(libraries)]))))
}

package_content <- function(package) {
  folders <- system.file(c("R", "libs", "data"), package = package, mustWork = FALSE)
  if (!nzchar(system.file(package = package))) {
    stop(sprintf("package %s is not installed", package), call. = FALSE)
  }
  files <- sort(list.files(folders[nzchar(folders)], recursive = TRUE, full.names = TRUE), method = "radix")
  unname(tools::md5sum(files))
}
