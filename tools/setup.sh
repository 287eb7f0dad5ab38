#!/usr/bin/env bash
# Installs what the package needs to be built, tested, checked and
# benchmarked, on both dependency stacks. Idempotent, and quick when
# everything is present.
#
#   stable:  Debian's packages, through apt-get;
#   current: the newest Rcpp and RcppArmadillo from CRAN, built into a library
#            of their own ($QUILLMARSH_CURRENT_LIB) and refreshed whenever
#            CRAN has newer versions.
#
# Writes the library path of the current stack to build/current-stack, or
# nothing there when CRAN cannot be reached outside CI.
set -euo pipefail

cd "$(dirname "$0")/.."
CURRENT_LIB=${QUILLMARSH_CURRENT_LIB:-/var/cache/quillmarsh/r-current}
CRAN=${QUILLMARSH_CRAN:-https://cloud.r-project.org}

DEBIAN_PACKAGES=(
  r-base-dev r-cran-rcpp r-cran-rcpparmadillo r-cran-testthat r-cran-callr
  r-cran-bench r-cran-kernlab r-cran-mvtnorm r-cran-roxygen2 r-cran-knitr
  r-cran-rmarkdown r-cran-mass pandoc qpdf valgrind
)

missing_debian_packages() {
  local package
  for package in "${DEBIAN_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null |
      grep -q '^install ok installed$' || echo "$package"
  done
}

install_stable_stack() {
  local missing
  missing=$(missing_debian_packages)
  if [ -n "$missing" ]; then
    echo "setup: installing Debian packages:" $missing
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null
  fi
}

# Installs or refreshes Rcpp and RcppArmadillo in CURRENT_LIB; prints
# "unreachable" when CRAN does not answer.
refresh_current_stack() {
  mkdir -p "$CURRENT_LIB"
  Rscript --vanilla - "$CURRENT_LIB" "$CRAN" <<'RSCRIPT'
args <- commandArgs(trailingOnly = TRUE)
lib <- args[[1]]
options(repos = c(CRAN = args[[2]]), timeout = 60)
wanted <- c("Rcpp", "RcppArmadillo")
available <- tryCatch(
  suppressWarnings(available.packages()),
  error = function(e) NULL
)
if (is.null(available) || !all(wanted %in% rownames(available))) {
  cat("unreachable\n")
  quit(status = 0)
}
installed_version <- function(pkg) {
  desc <- file.path(lib, pkg, "DESCRIPTION")
  if (!file.exists(desc)) return(NA_character_)
  read.dcf(desc, fields = "Version")[1, 1]
}
stale <- vapply(wanted, function(pkg) {
  have <- installed_version(pkg)
  is.na(have) || package_version(have) < package_version(available[pkg, "Version"])
}, logical(1))
if (any(stale)) {
  message("setup: installing from CRAN into ", lib, ": ",
          paste(wanted[stale], available[wanted[stale], "Version"], collapse = ", "))
  # Rcpp first, and found first, so that RcppArmadillo is built against it.
  .libPaths(c(lib, .libPaths()))
  for (pkg in wanted[stale]) {
    install.packages(pkg, lib = lib, quiet = TRUE)
    if (!identical(installed_version(pkg), unname(available[pkg, "Version"]))) {
      stop("installing ", pkg, " from CRAN failed")
    }
  }
}
cat("ok\n")
RSCRIPT
}

install_stable_stack

mkdir -p build
status=$(refresh_current_stack)
if [ "$status" = ok ]; then
  echo "$CURRENT_LIB" > build/current-stack
elif [ "${CI:-}" = true ]; then
  echo "setup: CRAN cannot be reached; the current stack is required in CI" >&2
  exit 1
else
  echo "setup: CRAN cannot be reached: only the stable (Debian) stack is available" >&2
  : > build/current-stack
fi
