// The two factorisations of loglik_contrib() on their own, to show how its
// time splits between them and everything else.
// [[Rcpp::depends(RcppArmadillo)]]
#include <RcppArmadillo.h>

// [[Rcpp::export]]
double solve_only(const arma::mat& K, const arma::vec& r) {
  const arma::vec alpha = arma::solve(K, r);
  return alpha[0];
}

// [[Rcpp::export]]
double log_det_only(const arma::mat& K) {
  double value = 0.0;
  double sign = 0.0;
  arma::log_det(value, sign, K);
  return value;
}
