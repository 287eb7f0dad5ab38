#!/usr/bin/env bash
# R CMD build (with the vignettes) and R CMD check --as-cran on the
# tarballs of Quillmarsh, then of quillmarshtargets, against Quillmarsh
# installed from its tarball. The tests run whole, as NOT_CRAN=true has
# them; with NOT_CRAN set empty, as CRAN runs them, the ones that skip on
# CRAN skip.
set -euo pipefail
export NOT_CRAN=${NOT_CRAN-true}
cd "$(dirname "$0")/.."
root=$PWD
# The pipeline engines, where setup put them in a library of their own.
engines_lib=$(cat scratch/r-engines 2>/dev/null || true)
export R_LIBS="${R_LIBS:+$R_LIBS:}$engines_lib"
work=scratch/check
rm -rf "$work"
mkdir -p "$work/lib"
cd "$work"

# Builds and checks the package in `folder`, named `package`; fails unless
# the check's status is OK, or its only note is the unverifiable time.
check_package() {
  local package=$1 folder=$2 log
  R CMD build "$folder" >"build-$package.log" 2>&1 || { cat "build-$package.log"; return 1; }
  # CRAN's incoming checks on, as a submission meets them, but for those
  # that ask CRAN's servers or a time server, which these machines cannot
  # reach.
  _R_CHECK_CRAN_INCOMING_=true \
  _R_CHECK_CRAN_INCOMING_REMOTE_=false \
  _R_CHECK_FUTURE_FILE_TIMESTAMPS_=false \
    R CMD check --as-cran --no-manual "$package"_*.tar.gz || true
  # R 4.2's --as-cran switches the file-timestamp check back on whatever the
  # variable says, and that check asks a time server these machines cannot
  # reach. Its note is the one accepted; anything else fails.
  log=$package.Rcheck/00check.log
  grep -q "^Status: OK" "$log" && return 0
  if grep -q "^Status: 1 NOTE$" "$log" && grep -q "^unable to verify current time$" "$log"; then
    echo "check: $package's only note is the unverifiable time (no time server reachable)"
    return 0
  fi
  return 1
}

status=0
check_package Quillmarsh "$root" || status=1
R CMD INSTALL -l lib Quillmarsh_*.tar.gz >install-Quillmarsh.log 2>&1 || { cat install-Quillmarsh.log; exit 1; }
R_LIBS="$PWD/lib:$R_LIBS" check_package quillmarshtargets "$root/quillmarshtargets" || status=1
exit "$status"
