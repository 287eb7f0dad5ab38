#' Squared-exponential (RBF) kernel matrix
#'
#' Computes the kernel matrix between the points `x1` and `x2`:
#' \deqn{k_{ij} = \sigma^2 \exp\left(\frac{-\frac{1}{2}(x_{1,i} - x_{2,j})^2}{\ell^2}\right)}{k[i, j] = variance * exp((-0.5 * (x1[i] - x2[j])^2) / length_scale^2)}
#' where \eqn{\sigma^2}{sigma^2} is `variance` (used as given, not squared)
#' and \eqn{\ell}{l} is `length_scale`.
#'
#' Every element is the same fixed sequence of rounded double operations:
#' `d <- x1[i] - x2[j]`, `s <- d * d`, `t <- s * -0.5`,
#' `v <- t / (length_scale * length_scale)`, `exp(v) * variance`, where
#' `exp` is the C library's double exponential. The result equals these six
#' steps bit for bit. It also equals the same R expression wherever R's own
#' `exp()` is the C library's, as on R 4.2 to 4.5 on Debian; R 4.6.1 (Debian
#' testing) computes `exp()` differently for some tiny arguments (exponents
#' between about \eqn{-10^{-6}}{-1e-6} and 0), where the two are one unit in
#' the last place apart and the kernel keeps the C library's value. The
#' kernel of a vector with itself (`rbf_kernel(x, x, ...)`) is exactly
#' symmetric.
#'
#' Scalars are not validated: a zero, negative, infinite or `NaN`
#' `length_scale` or `variance` gives the IEEE result without a warning.
#' For instance `length_scale = 0` gives 0 for distinct points and `NaN`
#' where the points are equal; `NA` or `NaN` points give `NA`/`NaN` rows or
#' columns; far-apart points underflow to 0.
#'
#' A long computation can be interrupted (Ctrl-C, or Esc in the R GUI):
#' the call then ends with R's `interrupt` condition, the partly filled
#' result is discarded, and R carries on as after any other call.
#'
#' @section Large results:
#' A result of several MB lands in memory that the system hands over afresh,
#' and on Linux having the system map that memory in, page by page as the
#' values are written, can take as long as computing them; how long depends
#' on the system (on a virtual machine, on its host) more than on the call.
#' `rbf_kernel()` writes the values straight into the matrix it returns and
#' asks nothing more of the system for it: faulting the memory in ahead, or
#' in huge pages, measured no faster. Memory that R hands out again is
#' already in place.
#'
#' @section Blocks:
#' Every element is computed on its own, from its two points and the two
#' scalars only, so a block of the kernel is that block of the whole kernel,
#' bit for bit: `rbf_kernel(x1[i], x2[j], l, v)` is identical to
#' `rbf_kernel(x1, x2, l, v)[i, j]` for any index sets `i` and `j`, on and
#' off the diagonal of the kernel of a vector with itself, and whatever the
#' scalars. A kernel, a cross-covariance or a prediction too large for one
#' call can therefore be built block by block, in one process or spread over
#' many (`vignette("prediction-at-scale", package = "Quillmarsh")`), with the
#' same result.
#'
#' @section Random numbers:
#' Like every routine made with Rcpp's attributes, the call saves and
#' restores R's random-number state around itself. In an R session that has
#' not used random numbers yet, R first seeds the generator from the clock,
#' so the first call creates `.Random.seed`. Parallel frameworks that watch
#' for random numbers notice this: `future` warns "UNRELIABLE VALUE" for a
#' future that calls `rbf_kernel()` unless the future is given a seed, as
#' with `future.apply::future_lapply(..., future.seed = TRUE)`. The values
#' computed do not depend on the random-number state.
#'
#' @param x1,x2 Numeric vectors of points (any length, 0 included). Integer,
#'   logical, complex and raw vectors are coerced to double by R; attributes
#'   are ignored, so a matrix is read as the vector of its elements in
#'   column-major order. A double vector is read in place, never copied or
#'   changed.
#' @param length_scale,variance Numeric scalars (length 1; coerced as above).
#'
#' @return A fresh double matrix, `length(x1)` by `length(x2)`, with no
#'   attributes besides `dim`.
#'
#' @section Errors:
#' Every error is a condition whose class vector is the C++ exception's class,
#' `"C++Error"`, `"error"`, `"condition"`. Arguments are checked in order
#' `x1`, `x2`, then the scalars; the first failure is reported.
#' * A vector argument of another type (character, list, `NULL`, ...):
#'   `"Not compatible with requested type: [type=character; target=double]."`
#'   (class `Rcpp::not_compatible`).
#' * A scalar of length other than 1: `"Expecting a single value: [extent=2]."`
#'   (class `Rcpp::not_compatible`).
#' * A vector argument longer than \eqn{2^{32} - 1}{2^32 - 1} elements:
#'   `"vector argument has 4294967297 elements; at most 4294967295 (2^32 - 1) are supported"`
#'   (class `std::logic_error`).
#' * More than \eqn{2^{32} - 1}{2^32 - 1} elements in the result:
#'   `"Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD"`
#'   (class `std::logic_error`), raised before anything is allocated.
#' * A dimension above 2147483647, which an R matrix cannot have:
#'   `"rbf_kernel(): a result with 2147483648 rows or columns exceeds R's limit of 2147483647 for a matrix dimension"`
#'   (class `std::logic_error`).
#' * Not enough memory for the result: R's own error
#'   `"cannot allocate vector of size ..."`.
#'
#' @seealso [loglik_contrib()] for the likelihood that such a kernel feeds.
#' @examples
#' x <- c(0, 0.5, 1, 2)
#' rbf_kernel(x, x, length_scale = 1, variance = 2)
#'
#' # The same steps in R give the same bits wherever R's exp() agrees with
#' # the C library's; at exponents this far from 0 it does on every R
#' d <- outer(x, c(0.25, 3), "-")
#' identical(rbf_kernel(x, c(0.25, 3), 0.7, 1.5),
#'           exp((d * d) * -0.5 / (0.7 * 0.7)) * 1.5)
#' @name rbf_kernel
#' @usage rbf_kernel(x1, x2, length_scale, variance)
#' @export
NULL
