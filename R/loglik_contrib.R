#' Contribution of one observation vector to a Gaussian negative log-likelihood
#'
#' Computes
#' \deqn{\frac{1}{2}\left(r^\top K^{-1} r + \log\left|\det K\right|\right), \qquad r = y - \mu.}{0.5 * (t(r) K^-1 r + log|det K|),  r = y - mu.}
#' For a symmetric positive-definite `K` of size \eqn{n}{n} this is
#' \eqn{-\log N(y; \mu, K) - \frac{n}{2}\log(2\pi)}{-log N(y; mu, K) - n/2 log(2 pi)}:
#' the negative Gaussian log-density without its constant, so the factor is
#' \eqn{+\frac{1}{2}}{+0.5} and summing it over independent observations gives
#' a quantity to minimise.
#'
#' The linear system is solved by Armadillo's general `solve()` and the
#' determinant enters through `log_det()`, on R's own LAPACK and BLAS. `K` need
#' not be symmetric or positive definite: an indefinite `K` is accepted and the
#' sign of its determinant is discarded. A failed log-determinant gives `NaN`.
#'
#' The time goes into two LAPACK factorisations, which cannot be interrupted:
#' Ctrl-C takes effect only when the call has returned.
#'
#' Like [rbf_kernel()], it saves and restores R's random-number state around
#' the call, which seeds the generator in a fresh R session; see the section
#' "Random numbers" there for what that means on parallel workers.
#'
#' @section Warning line:
#' When `K` is singular or close to singular (reciprocal condition number
#' below \eqn{2^{-52}}{2^-52}, or `NaN`), a minimum-norm least-squares
#' solution is used instead and one line is written to R's error console
#' (not an R warning condition, so `suppressWarnings()` does not hide it):
#' ```
#' warning: solve(): system is singular; attempting approx solution
#' ```
#' when the estimate is exactly 0 (and for an empty system), otherwise
#' ```
#' warning: solve(): system is close to singular; rcond: 1.38778e-17; attempting approx solution
#' ```
#' The line starts with a newline of its own, so it always stands apart from
#' earlier output, and ends with a newline, after which the console is flushed.
#' A `K` of exact ones, for example, gives the first line and `-Inf`.
#'
#' @param K Numeric matrix (a `dim` attribute of two values), expected
#'   \eqn{n \times n}{n x n}. Integer, logical, complex and raw matrices are
#'   coerced to double by R; a double matrix is read in place.
#' @param y,mu Numeric vectors of \eqn{n}{n} elements (coerced as `K`;
#'   attributes ignored). `NA`/`NaN` values are accepted and give `NaN`.
#'
#' @return A numeric scalar with no attributes.
#'
#' @section Errors:
#' Every error is a condition whose class vector is the C++ exception's class,
#' `"C++Error"`, `"error"`, `"condition"`. Arguments are checked in the order
#' `K`, `y`, `mu`; then the computation's own checks follow.
#' * `K` without a two-value `dim`: `"Not a matrix."` (class
#'   `Rcpp::not_a_matrix`).
#' * An argument of a type that cannot become double:
#'   `"Not compatible with requested type: [type=character; target=double]."`
#'   (class `Rcpp::not_compatible`).
#' * A vector argument longer than \eqn{2^{32} - 1}{2^32 - 1} elements:
#'   `"vector argument has ... elements; at most 4294967295 (2^32 - 1) are supported"`
#'   (class `std::logic_error`).
#' * `y` and `mu` of different lengths:
#'   `"subtraction: incompatible matrix dimensions: 3x1 and 4x1"`
#'   (class `std::logic_error`).
#' * `nrow(K)` different from `length(y)`:
#'   `"solve(): number of rows in given matrices must be the same"`
#'   (class `std::logic_error`).
#' * A `NaN`, `NA` or infinite value in `K` (after the warning line):
#'   `"solve(): solution not found"` (class `std::runtime_error`).
#' * A non-square `K`:
#'   `"matrix multiplication: incompatible matrix dimensions: 1x2 and 3x1"`
#'   (class `std::logic_error`), possibly after a warning line.
#' * Not enough memory: `"std::bad_alloc"` (class `std::bad_alloc`).
#'
#' @seealso [rbf_kernel()] to build `K`.
#' @examples
#' K <- rbf_kernel(1:3, 1:3, length_scale = 1, variance = 1) + diag(0.1, 3)
#' loglik_contrib(K, y = c(0.2, -0.1, 0.4), mu = c(0, 0, 0))
#'
#' # The identity with y = 1:3 gives exactly 7
#' loglik_contrib(diag(3), c(1, 2, 3), c(0, 0, 0))
#' @name loglik_contrib
#' @usage loglik_contrib(K, y, mu)
#' @export
NULL
