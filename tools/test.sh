#!/usr/bin/env bash
# Installs the package on each dependency stack and runs the test suite
# against each installed copy: the stable stack, the current stack, and the
# stable stack again with OpenBLAS as R's BLAS; checks too that README.md is
# what README.Rmd gives (one count). Ends with a list of what failed, if
# anything did, then "N passed, N failed" (", N skipped" when setup left
# something out and said so) for all runs together, and exits non-zero on
# any failure, error or other skip.
set -euo pipefail
cd "$(dirname "$0")/.."

# As root on Debian, setup made a root of this machine's release for the
# suite, which runs in a copy of it; this script then runs again in there.
test_root=$(cat scratch/test-root 2>/dev/null || true)
if [ -n "$test_root" ] && [ "${QUILLMARSH_IN_TEST_ROOT:-}" != true ]; then
  exec bash tools/test-in-root.sh "$test_root"
fi

work=scratch/test
rm -rf "$work"
mkdir -p "$work"
current_lib=$(cat scratch/r-current 2>/dev/null || true)
# The pipeline engines' library, after the package's on every run; empty
# where they are Debian's.
engines_lib=$(cat scratch/r-engines 2>/dev/null || true)
openblas=$(cat scratch/openblas)
# The pipeline's tests put OpenBLAS, and its threads, under the runs they
# start, on any stack.
export QUILLMARSH_OPENBLAS="$openblas"
QUILLMARSH_ALLOWED_SKIPS=$(paste -s -d '|' scratch/allowed-skips)
export QUILLMARSH_ALLOWED_SKIPS

# R's start-up script puts R_LD_LIBRARY_PATH first on the loader's path, so
# with OpenBLAS's folder in front its libblas.so.3 and liblapack.so.3 are
# found before the machine's own.
openblas_path="$openblas:$(Rscript -e 'cat(Sys.getenv("R_LD_LIBRARY_PATH"))')"

# A step that ended without counts of its own counts as one failure.
record_failure() {
  echo "0 passed, 1 failed" >"$work/counts-$1"
  echo "$1: failed, without counts of its own (see its output above)" >"$work/failures-$1"
}

# Runs the suite under LABEL against the package installed in LIBS (a library
# path), with any further NAME=VALUE in its environment. R's BLAS must match
# BLAS_PATTERN; an empty one takes the machine's own, whatever it is. A run
# that ends without its counts is one failure.
run_suite() {
  local label=$1 libs=$2 blas_pattern=$3
  shift 3
  record_failure "${label// /-}"
  env R_LIBS="$libs${engines_lib:+:$engines_lib}" "$@" Rscript --vanilla tools/run-tests.R "$label" "$work/counts-${label// /-}" "$blas_pattern" || true
}

# The tests that start daemons depend on no stack: they run in the first
# run only, and skip in the others, saying where they ran.
after_first_run=(QUILLMARSH_DAEMONS_TESTED_ON="stable stack"
  QUILLMARSH_ALLOWED_SKIPS="${QUILLMARSH_ALLOWED_SKIPS:+$QUILLMARSH_ALLOWED_SKIPS|}^the tests that start daemons ran on the stable stack$")

stable_lib="$PWD/$work/lib-stable"
if R_LIBS="$engines_lib" bash tools/install-package.sh "$stable_lib"; then
  if bash tools/readme.sh --check "$stable_lib"; then
    echo "1 passed, 0 failed" >"$work/counts-readme"
  else
    record_failure readme
  fi
  run_suite "stable stack" "$stable_lib" ""
  if [ -n "$openblas" ]; then
    run_suite "stable stack with OpenBLAS" "$stable_lib" openblas R_LD_LIBRARY_PATH="$openblas_path" \
      "${after_first_run[@]}"
  else
    echo "note: the run under OpenBLAS is left out: setup had no apt-get to fetch it with (see above)"
  fi
else
  record_failure stable-install
fi

if [ -n "$current_lib" ]; then
  lib="$PWD/$work/lib-current"
  if R_LIBS="$lib:$current_lib${engines_lib:+:$engines_lib}" bash tools/install-package.sh "$lib"; then
    run_suite "current stack" "$lib:$current_lib" "" "${after_first_run[@]}"
  else
    record_failure current-install
  fi
fi

# shellcheck source=tools/counts.sh
source tools/counts.sh
for counts in "$work"/counts-*; do add_counts_of "$counts"; done
if [ -z "$current_lib" ]; then
  echo "note: the current (CRAN) stack was not tested: setup could not read CRAN's index (see above)"
fi
print_failures "$work"/failures-*
counts_line
[ "$failed" -eq 0 ]
