#!/usr/bin/env bash
# Installs what one make target needs, and nothing more. Idempotent, and
# quick when everything is present.
#
#   tools/setup.sh demo|install|test|fuzz|memory|bench|check|docs|fresh-check
#
#   stable stack:  Debian's packages, through apt-get (as root; anyone else is
#                  told which packages to install);
#   current stack: for `test` only, the newest Rcpp and RcppArmadillo from
#                  CRAN in a library of their own, refreshed whenever CRAN has
#                  newer versions; with CI=true built afresh into an empty
#                  library on every run, so that a broken install step fails.
#
# For `test`, writes the current stack's library path to build/current-stack,
# or nothing there when CRAN's index cannot be read outside CI.
set -euo pipefail

cd "$(dirname "$0")/.."
target=${1:?usage: tools/setup.sh TARGET}
CRAN=${QUILLMARSH_CRAN:-https://cloud.r-project.org}

STABLE=(r-base-dev r-cran-rcpp r-cran-rcpparmadillo r-cran-mass)
TESTS=(r-cran-testthat r-cran-callr r-cran-mvtnorm)
case $target in
  demo | install) packages=("${STABLE[@]}") ;;
  test | fuzz) packages=("${STABLE[@]}" "${TESTS[@]}") ;;
  memory) packages=("${STABLE[@]}" "${TESTS[@]}" valgrind) ;;
  bench) packages=("${STABLE[@]}" r-cran-bench r-cran-kernlab r-cran-mvtnorm) ;;
  check) packages=("${STABLE[@]}" "${TESTS[@]}" r-cran-knitr r-cran-rmarkdown pandoc qpdf) ;;
  docs) packages=(r-base-dev r-cran-rcpp r-cran-roxygen2) ;;
  fresh-check) packages=(debootstrap) ;;
  *) echo "setup: unknown target '$target'" >&2; exit 2 ;;
esac

missing_debian_packages() {
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null |
      grep -q '^install ok installed$' || echo "$package"
  done
}

# Runs a command with its output in a log, and shows the log's tail if it fails.
logged() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 || {
    echo "setup: '$*' failed; the end of its output:" >&2
    tail -n 30 "$log" >&2
    return 1
  }
}

install_debian_packages() {
  local missing
  missing=$(missing_debian_packages "$@" | paste -s -d ' ')
  [ -n "$missing" ] || return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: these Debian packages are missing: $missing" >&2
    echo "setup: install them as root, then run make again:" >&2
    echo "  sudo apt-get install $missing" >&2
    exit 1
  fi
  echo "setup: installing Debian packages: $missing"
  mkdir -p build
  logged build/apt-get.log apt-get update
  # shellcheck disable=SC2086 # one word per package
  logged build/apt-get.log env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
}

current_stack_library() {
  if [ "${CI:-}" = true ]; then
    echo "$PWD/build/r-current-ci"
  elif [ -n "${QUILLMARSH_CURRENT_LIB:-}" ]; then
    echo "$QUILLMARSH_CURRENT_LIB"
  elif [ "$(id -u)" -eq 0 ]; then
    echo /var/cache/quillmarsh/r-current
  else
    echo "${XDG_CACHE_HOME:-$HOME/.cache}/quillmarsh/r-current"
  fi
}

# Installs or refreshes the current stack; exit status 2 when CRAN's index
# cannot be read, 1 when an install fails.
refresh_current_stack() {
  local lib
  lib=$(current_stack_library)
  [ "${CI:-}" = true ] && rm -rf "$lib"
  mkdir -p "$lib" build/cran-logs
  Rscript --vanilla tools/install-current-stack.R "$lib" "$CRAN" "$PWD/build/cran-logs" &&
    echo "$lib" >build/current-stack
}

install_debian_packages "${packages[@]}"

if [ "$target" = test ]; then
  refresh_current_stack || {
    status=$?
    if [ "$status" -eq 2 ] && [ "${CI:-}" != true ]; then
      echo "setup: only the stable (Debian) stack will be tested" >&2
      : >build/current-stack
    else
      exit 1
    fi
  }
fi
