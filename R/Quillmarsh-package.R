#' Quillmarsh: fast, exact building blocks for Gaussian-process models
#'
#' Quillmarsh offers two compiled routines for Gaussian-process work:
#'
#' * [rbf_kernel()], the squared-exponential (radial basis function) kernel
#'   matrix between two sets of scalar points, reproducible to the last bit;
#' * [loglik_contrib()], one observation vector's contribution
#'   \eqn{\frac{1}{2}(r^\top K^{-1} r + \log|\det K|)}{0.5 * (t(r) K^-1 r + log|det K|)}
#'   to a Gaussian negative log-likelihood, with \eqn{r = y - \mu}{r = y - mu}.
#'
#' Both take their arguments as they are: numeric (or integer, logical,
#' complex, raw) vectors and matrices are read in place or coerced to double,
#' and every failure is an R error condition of class `"C++Error"`.
#' The vignette `vignette("gp-regression", package = "Quillmarsh")` fits a
#' Gaussian process with them, and `demo("mcycle-gp", package = "Quillmarsh")`
#' runs the same fit; `vignette("prediction-at-scale", package = "Quillmarsh")`
#' and `demo("sunspots-prediction", package = "Quillmarsh")` predict from a
#' fitted one at a million points, in blocks on several workers. Each demo
#' draws its plot on the current device, as R's own demos do, or, where
#' `options(quillmarsh.demo.dir = folder)` names a folder, writes it there as
#' a PNG file and says where.
#'
#' @keywords internal
#' @useDynLib Quillmarsh, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"

.onUnload <- function(libpath) {
  library.dynam.unload("Quillmarsh", libpath)
}
