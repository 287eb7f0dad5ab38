#include "Quillmarsh_types.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

// [[Rcpp::depends(RcppArmadillo)]]

namespace {

// The kernel is written straight into the R matrix that is returned, so the
// limits Armadillo's own matrix would impose are checked here, before
// anything is allocated: the element count must fit Armadillo's 32-bit
// count, and each dimension R's integer `dim` attribute.
void refuse_unrepresentable_size(arma::uword m, arma::uword n) {
  const std::uint64_t elements = static_cast<std::uint64_t>(m) * n;
  if (elements > ARMA_MAX_UWORD) {
    throw std::logic_error(
        "Mat::init(): requested size is too large; suggest to enable "
        "ARMA_64BIT_WORD");
  }
  const arma::uword largest = std::max(m, n);
  if (largest > static_cast<arma::uword>(INT_MAX)) {
    throw std::logic_error(
        "rbf_kernel(): a result with " + std::to_string(largest) +
        " rows or columns exceeds R's limit of 2147483647 for a matrix "
        "dimension");
  }
}

// R signals its own error when it cannot allocate the result. Unwind
// protection turns that error into a C++ unwind, so that the argument views
// and the random-number-generator scope are released before R's error goes
// on to the caller.
Rcpp::NumericMatrix allocate_result(arma::uword m, arma::uword n) {
  return Rcpp::NumericMatrix(Rcpp::unwindProtect([m, n] {
    return Rf_allocMatrix(REALSXP, static_cast<int>(m), static_cast<int>(n));
  }));
}

// Lets R handle a pending Ctrl-C about every kInterruptInterval elements:
// Rcpp's check throws, the C++ frames unwind, and the entry routine hands
// the interrupt to R.
const std::size_t kInterruptInterval = std::size_t{1} << 18;

class InterruptCheck {
 public:
  void after(std::size_t elements) {
    since_check_ += elements;
    if (since_check_ >= kInterruptInterval) {
      since_check_ = 0;
      Rcpp::checkUserInterrupt();
    }
  }

 private:
  std::size_t since_check_ = 0;
};

// One element, as a fixed sequence of rounded double operations: the squared
// difference is multiplied by -0.5 and only then divided by the squared
// length scale.
inline double kernel_element(double a, double b, double ell2,
                             double variance) {
  const double d = a - b;
  const double s = d * d;
  const double t = s * (-0.5);
  const double v = t / ell2;
  return std::exp(v) * variance;
}

// Column by column, so that the writes run along R's column-major storage.
// Ctrl-C is checked between blocks of about kInterruptInterval elements:
// several columns, or a band of rows of a very long column.
void fill_kernel(double* out, const arma::vec& x1, const arma::vec& x2,
                 double ell2, double variance) {
  const std::size_t m = x1.n_elem;
  const std::size_t n = x2.n_elem;
  const double* a = x1.memptr();
  const std::size_t band = std::min(m, kInterruptInterval);
  const std::size_t columns_per_block = std::max(std::size_t{1}, kInterruptInterval / band);
  InterruptCheck interrupt;
  for (std::size_t row_begin = 0; row_begin < m; row_begin += band) {
    const std::size_t row_end = std::min(row_begin + band, m);
    for (std::size_t col_begin = 0; col_begin < n; col_begin += columns_per_block) {
      const std::size_t col_end = std::min(col_begin + columns_per_block, n);
      for (std::size_t j = col_begin; j < col_end; ++j) {
        const double b = x2[j];
        double* column = out + j * m;
        for (std::size_t i = row_begin; i < row_end; ++i) {
          column[i] = kernel_element(a[i], b, ell2, variance);
        }
      }
      interrupt.after((row_end - row_begin) * (col_end - col_begin));
    }
  }
}

// x[i] - x[j] and x[j] - x[i] differ only in sign, so their squares and every
// later step agree bit for bit: the kernel of a vector with itself is
// computed on and above the diagonal and mirrored below it. The work goes
// tile by tile, each tile mirrored while it is still in cache.
const std::size_t kTile = 128;

struct Tile {
  std::size_t row_begin, col_begin, col_end;
};

void compute_tile_on_and_above_diagonal(double* out, const double* x,
                                        std::size_t n, Tile tile, double ell2,
                                        double variance) {
  for (std::size_t j = tile.col_begin; j < tile.col_end; ++j) {
    const std::size_t row_end = std::min(tile.row_begin + kTile, j + 1);
    double* column = out + j * n;
    for (std::size_t i = tile.row_begin; i < row_end; ++i) {
      column[i] = kernel_element(x[i], x[j], ell2, variance);
    }
  }
}

void mirror_tile_below_diagonal(double* out, std::size_t n, Tile tile) {
  for (std::size_t j = tile.col_begin; j < tile.col_end; ++j) {
    const std::size_t row_end = std::min(tile.row_begin + kTile, j);
    for (std::size_t i = tile.row_begin; i < row_end; ++i) {
      out[j + i * n] = out[i + j * n];
    }
  }
}

void fill_symmetric_kernel(double* out, const arma::vec& x, double ell2,
                           double variance) {
  const std::size_t n = x.n_elem;
  InterruptCheck interrupt;
  for (std::size_t col_begin = 0; col_begin < n; col_begin += kTile) {
    const std::size_t col_end = std::min(col_begin + kTile, n);
    for (std::size_t row_begin = 0; row_begin <= col_begin; row_begin += kTile) {
      const Tile tile = {row_begin, col_begin, col_end};
      compute_tile_on_and_above_diagonal(out, x.memptr(), n, tile, ell2,
                                         variance);
      mirror_tile_below_diagonal(out, n, tile);
    }
    interrupt.after(2 * (col_begin + kTile) * (col_end - col_begin));
  }
}

// Whether both arguments are views of one and the same R vector, not whether
// their values are equal. An argument that had to be coerced to double is a
// fresh copy, so it never shares storage and takes the general path.
bool share_storage(const arma::vec& x1, const arma::vec& x2) {
  return x1.memptr() == x2.memptr() && x1.n_elem == x2.n_elem;
}

}  // namespace

// Arguments arrive through the conversions of arguments.h.
// [[Rcpp::export]]
Rcpp::NumericMatrix rbf_kernel(const arma::vec& x1, const arma::vec& x2,
                               double length_scale, double variance) {
  refuse_unrepresentable_size(x1.n_elem, x2.n_elem);
  Rcpp::NumericMatrix result = allocate_result(x1.n_elem, x2.n_elem);
  if (x1.n_elem == 0 || x2.n_elem == 0) return result;

  const double ell2 = length_scale * length_scale;
  double* out = result.begin();
  if (share_storage(x1, x2)) {
    fill_symmetric_kernel(out, x1, ell2, variance);
  } else {
    fill_kernel(out, x1, x2, ell2, variance);
  }
  return result;
}
