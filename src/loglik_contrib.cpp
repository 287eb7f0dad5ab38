#include "Quillmarsh_types.h"

#include <limits>
#include <sstream>
#include <stdexcept>

// [[Rcpp::depends(RcppArmadillo)]]

namespace {

// r' alpha is a 1 x n by m x 1 product; for a non-square K, m differs from n.
// The check is made here so that every Armadillo release reports the
// mismatch with the same message.
void require_conformable_product(const arma::vec& r, const arma::vec& alpha) {
  if (r.n_elem != alpha.n_elem) {
    std::ostringstream message;
    message << "matrix multiplication: incompatible matrix dimensions: 1x"
            << r.n_elem << " and " << alpha.n_elem << "x1";
    throw std::logic_error(message.str());
  }
}

}  // namespace

// Arguments arrive through the conversions of arguments.h.
// [[Rcpp::export]]
double loglik_contrib(const arma::mat& K, const arma::vec& y,
                      const arma::vec& mu) {
  const arma::vec r = y - mu;
  const arma::vec alpha = arma::solve(K, r);
  require_conformable_product(r, alpha);
  const double quadratic = arma::as_scalar(arma::trans(r) * alpha);

  // The sign is discarded on purpose: the magnitude of the determinant is
  // what enters, whatever its sign.
  double log_abs_det = 0.0;
  double sign = 0.0;
  if (!arma::log_det(log_abs_det, sign, K)) {
    log_abs_det = std::numeric_limits<double>::quiet_NaN();
  }
  return 0.5 * (quadratic + log_abs_det);
}
