// The library's one way into Rcpp and Armadillo: every unit includes this
// header first, so that Armadillo is configured identically in each and every
// entry routine converts its arguments as arguments.h says. Rcpp's
// compileAttributes() includes a header named <package>_types.h at the top of
// the RcppExports.cpp it generates, which is why this file has that name.
#ifndef QUILLMARSH_TYPES_H
#define QUILLMARSH_TYPES_H

// RcppArmadillo included before this header would configure Armadillo with
// Rcpp's error stream and let Rcpp's own argument conversions be used.
#ifdef RcppArmadillo__RcppArmadillo__h
#error "Include Quillmarsh_types.h before RcppArmadillo.h, as the first header of the unit"
#endif

#include <ostream>

namespace quillmarsh {
inline std::ostream& arma_warning_stream();
}

// Armadillo's warnings go to a console stream of the package's own rather
// than to Rcpp::Rcerr; see arma_warning_stream.h.
#define ARMA_CERR_STREAM quillmarsh::arma_warning_stream()

#include <RcppArmadillo.h>

#include "arma_warning_stream.h"
#include "arguments.h"

#endif
