# The versions of the stack the package runs on, in this R session.
# Sourced by tools/run-tests.R; run as a script, prints them as one
# tab-separated line (R, Rcpp, RcppArmadillo, Armadillo, BLAS).
stack_versions <- function() {
  blas <- sessionInfo()$BLAS
  c(
    R = paste(R.version$major, R.version$minor, sep = "."),
    Rcpp = as.character(packageVersion("Rcpp")),
    RcppArmadillo = as.character(packageVersion("RcppArmadillo")),
    Armadillo = paste(unlist(RcppArmadillo::armadillo_version(FALSE)), collapse = "."),
    BLAS = if (grepl("openblas", blas)) "OpenBLAS" else paste("reference BLAS", sub(".*libblas\\.so\\.", "", blas))
  )
}

if (sys.nframe() == 0L) cat(paste(stack_versions(), collapse = "\t"), "\n", sep = "")
