// How the entry routines that Rcpp's attributes generate convert their
// arguments, where the library departs from Rcpp's and RcppArmadillo's own
// conversions: both are still used, with two additions.
//
// RcppArmadillo's conversion of an R vector into a read-only arma::vec view
// narrows R's length to Armadillo's 32-bit element count without a check, so
// a longer vector would silently become a shorter view. VecArgument refuses
// such a vector before its storage is touched (a compact sequence such as
// 1:(2^32 + 1) is not expanded just to be refused).
//
// Rcpp converts a double argument when the routine is called, so of two
// invalid scalars the compiler's order of evaluation would pick the error.
// ScalarArgument converts in argument order instead.
//
// A matrix argument (const arma::mat&) keeps RcppArmadillo's conversion and
// needs no such guard: R keeps each dimension below 2^31, so both fit
// Armadillo's 32-bit counts, and a matrix of more than 2^32 - 1 elements in
// all is refused by Armadillo itself when a routine copies it.
#ifndef QUILLMARSH_ARGUMENTS_H
#define QUILLMARSH_ARGUMENTS_H

#include <stdexcept>
#include <string>

namespace quillmarsh {

// Only the types that the conversion coerces to double are measured; any
// other type keeps the conversion's own type error.
inline bool converts_to_double(SEXP x) {
  switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
      return true;
    default:
      return false;
  }
}

inline SEXP refuse_overlong_vector(SEXP x) {
  const R_xlen_t limit = static_cast<R_xlen_t>(ARMA_MAX_UWORD);
  if (converts_to_double(x) && Rf_xlength(x) > limit) {
    throw std::logic_error(
        "vector argument has " + std::to_string(Rf_xlength(x)) +
        " elements; at most 4294967295 (2^32 - 1) are supported");
  }
  return x;
}

class VecArgument {
 public:
  explicit VecArgument(SEXP x) : view_(refuse_overlong_vector(x)) {}
  operator const arma::vec&() { return view_; }

 private:
  Rcpp::ConstReferenceInputParameter<arma::vec> view_;
};

class ScalarArgument {
 public:
  explicit ScalarArgument(SEXP x) : value_(Rcpp::as<double>(x)) {}
  operator double() const { return value_; }

 private:
  double value_;
};

}  // namespace quillmarsh

namespace Rcpp {
namespace traits {

template <>
struct input_parameter<const arma::vec&> {
  typedef quillmarsh::VecArgument type;
};

template <>
struct input_parameter<double> {
  typedef quillmarsh::ScalarArgument type;
};

}  // namespace traits
}  // namespace Rcpp

#endif
