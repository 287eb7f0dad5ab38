// The compute limit of the kernel: the same six operations and exp, written
// into memory that is already allocated and touched.
#include <Rcpp.h>
#include <cmath>

// [[Rcpp::export]]
void floor_kernel(Rcpp::NumericMatrix out, Rcpp::NumericVector x1,
                  Rcpp::NumericVector x2, double length_scale,
                  double variance) {
  const R_xlen_t m = x1.size(), n = x2.size();
  const double ell2 = length_scale * length_scale;
  double* k = out.begin();
  for (R_xlen_t j = 0; j < n; ++j) {
    const double b = x2[j];
    for (R_xlen_t i = 0; i < m; ++i) {
      const double d = x1[i] - b;
      const double s = d * d;
      const double t = s * (-0.5);
      const double v = t / ell2;
      k[i + j * m] = std::exp(v) * variance;
    }
  }
}
