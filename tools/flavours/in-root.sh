#!/usr/bin/env bash
# Runs inside the root of one flavour (tools/flavours/run.sh), from a copy of
# the project: sets up the toolchain, then runs the steps named, each whole
# even when an earlier one failed. Writes under scratch/flavour/: counts ("N
# passed, N failed": the test suite's counts, and one for each other step),
# stack (the versions, the architecture, the compiler and Slurm's version,
# tab-separated) and
# outcome (a line per step, for the table).
#   tools/flavours/in-root.sh LABEL TOOLCHAIN STEP...
#
#   TOOLCHAIN: gcc (the release's own), clang-libc++ (clang with libc++, and
#              Rcpp and RcppArmadillo built by them from CRAN), mingw-w64
#   STEP:      tests, tests-emulated (the same but for the tests that start
#              daemons, which an emulated machine runs too slowly for CI's time
#              and which the same release's native flavour runs),
#              tests-after-make-test (the same, those tests having run in make
#              test's root of this release), check (R CMD
#              check --as-cran), check-depends-only (the same with only the
#              strong dependencies), lto (an install with link-time
#              optimisation), windows-dll (tools/flavours/windows-dll.sh)
set -uo pipefail
cd "$(dirname "$0")/../.."
label=$1
toolchain=$2
shift 2
out=scratch/flavour
mkdir -p "$out"
echo "0 passed, 1 failed" >"$out/counts"
: >"$out/outcome"
CRAN=${QUILLMARSH_CRAN:-https://cloud.r-project.org}
# shellcheck source=tools/counts.sh
source tools/counts.sh

# Records one step other than the tests: its outcome line, and one count.
record() {
  local status=$1 text=$2
  echo "$text" >>"$out/outcome"
  if [ "$status" -eq 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
}

# Warnings that the compiler gave in the package's own hand-written code: a
# relative path (the dependencies' headers have absolute ones), other than
# the unit Rcpp generates.
own_code_warnings() {
  grep -E '^[^/ ][^ :]*\.(cpp|h):[0-9]+:[0-9]+: warning:' "$1" | grep -v '^RcppExports\.cpp:'
}

# clang with libc++ for R's C++ compilations, and Rcpp and RcppArmadillo built
# by the same: a process cannot hold Rcpp built on one C++ library and the
# package on another.
use_clang_with_libcxx() {
  local cxx="clang++ -stdlib=libc++" flags="-O2 -Wall -Wextra -pedantic" standard
  mkdir -p "$HOME/.R" scratch/lib-toolchain
  {
    echo "CC = clang"
    for standard in "" 11 14 17 20; do
      echo "CXX$standard = $cxx"
      echo "CXX${standard}FLAGS = $flags"
    done
  } >"$HOME/.R/Makevars"
  Rscript --vanilla tools/install-from-cran.R "$PWD/scratch/lib-toolchain" "$CRAN" "$PWD/scratch/cran-logs" \
    Rcpp RcppArmadillo || return 1
  export R_LIBS="$PWD/scratch/lib-toolchain"
}

compiler_label() {
  case $toolchain in
    gcc) echo "gcc $(g++ -dumpfullversion) (libstdc++)" ;;
    clang-libc++) echo "clang $(clang++ -dumpversion) (libc++)" ;;
    mingw-w64) echo "mingw-w64 gcc $(x86_64-w64-mingw32-g++-posix -dumpfullversion | sed 's/-posix$//') (libstdc++)" ;;
  esac
}

# A test run that ends without writing its counts, or an install that fails,
# counts as one failure. With an argument, the tests that start daemons skip,
# saying that they ran there.
step_tests() {
  local lib="$PWD/scratch/lib-flavour" log="$PWD/$out/install.log" warnings daemons_tested_on=${1:-}
  local allowed
  allowed=$(paste -s -d '|' scratch/allowed-skips)
  if [ -n "$daemons_tested_on" ]; then
    allowed="${allowed:+$allowed|}^the tests that start daemons ran on the $daemons_tested_on$"
  fi
  echo "0 passed, 1 failed" >"$out/test-counts"
  if ! bash tools/install-package.sh "$lib" "$log"; then
    echo "tests: install failed" >>"$out/outcome"
    return
  fi
  warnings=$(own_code_warnings "$log")
  R_LIBS="$lib${R_LIBS:+:$R_LIBS}" QUILLMARSH_ALLOWED_SKIPS="$allowed" QUILLMARSH_DAEMONS_TESTED_ON="$daemons_tested_on" \
    Rscript --vanilla tools/run-tests.R "$label" "$out/test-counts" ""
  echo "tests: $(cat "$out/test-counts")" >>"$out/outcome"
  if [ -n "$warnings" ]; then
    echo "$warnings"
    record 1 "compiler warnings in the package's code: $(echo "$warnings" | wc -l)"
  fi
}

# Runs R CMD check under NAME, with any NAME=VALUE given in its environment;
# its outcome names the test suite's counts as the check ran it.
step_check() {
  local name=$1 status=0 check=scratch/check/Quillmarsh.Rcheck tests
  shift
  if ! bash tools/setup.sh check; then
    record 1 "$name: setup failed"
    return
  fi
  env "$@" bash tools/check.sh || status=$?
  cp "$check"/00check.log "$check"/tests/testthat.Rout* "$out/" 2>/dev/null
  tests=$(grep -ho '\[ FAIL [0-9]* | WARN [0-9]* | SKIP [0-9]* | PASS [0-9]* \]' "$check"/tests/testthat.Rout* 2>/dev/null | tail -n 1 |
    awk '{ print $12 " passed, " $3 " failed, " $9 " skipped" }')
  record "$status" "$name: $(sed -n 's/^Status: //p' "$check/00check.log" 2>/dev/null || echo "did not finish")${tests:+ (tests: $tests)}"
}

step_lto() {
  local work status=0 log="$PWD/$out/lto-install.log"
  work=$(mktemp -d)
  {
    echo "LTO_OPT = -flto=auto -Wodr -Wlto-type-mismatch"
    # Debian's R links shared objects without the compile flags; LTO needs them.
    for standard in "" 11 14 17 20; do echo "SHLIB_CXX${standard}LDFLAGS = -shared \$(LTO)"; done
  } >"$work/Makevars"
  R_MAKEVARS_USER="$work/Makevars" bash tools/install-package.sh "$work/lib" "$log" --use-LTO || status=$?
  rm -rf "$work"
  if [ "$status" -ne 0 ]; then
    record 1 "LTO install: failed"
  elif ! grep -q -- '-flto=auto' "$log"; then
    record 1 "LTO install: no LTO flags reached the compiler"
  elif grep -q 'warning' "$log"; then
    grep 'warning' "$log"
    record 1 "LTO install: warnings"
  else
    record 0 "LTO install: no warning"
  fi
}

step_windows_dll() {
  local status=0
  bash tools/flavours/windows-dll.sh "$PWD/scratch/windows" || status=$?
  record "$status" "DLL: $([ "$status" -eq 0 ] && echo "linked, exports checked, not run" || echo failed)"
}

if ! bash tools/setup.sh flavour; then
  echo "setup: failed" >"$out/outcome"
  exit 1
fi
if [ "$toolchain" = clang-libc++ ] && ! use_clang_with_libcxx; then
  echo "toolchain: Rcpp and RcppArmadillo could not be built from CRAN" >"$out/outcome"
  exit 1
fi
# The versions of the R stack, then the architecture built for, the compiler
# and the Slurm that the test suite's cluster runs on (where it runs).
architecture=$(dpkg --print-architecture)
blas=""
if [ "$toolchain" = mingw-w64 ]; then
  architecture="x86-64 Windows"
  blas="import libraries"
fi
slurm="-"
if [[ " $* " == *" tests "* ]]; then
  slurm=$(slurmd -V 2>/dev/null | awk '{ print $2 }')
fi
Rscript --vanilla tools/stack.R |
  awk -v blas="$blas" -v architecture="$architecture" -v compiler="$(compiler_label)" -v slurm="${slurm:-none}" \
    'BEGIN { FS = OFS = "\t" } { if (blas != "") $5 = blas; print $0, architecture, compiler, slurm }' >"$out/stack"

for step in "$@"; do
  echo
  echo "== flavour step: $step"
  case $step in
    tests) step_tests ;;
    tests-emulated) step_tests "release's flavour on amd64" ;;
    tests-after-make-test) step_tests "root of this release that make test made" ;;
    check) step_check "check" ;;
    check-depends-only) step_check "check with only the strong dependencies" _R_CHECK_DEPENDS_ONLY_=true NOT_CRAN= ;;
    lto) step_lto ;;
    windows-dll) step_windows_dll ;;
    *) record 1 "unknown step $step" ;;
  esac
done

if [ -f "$out/test-counts" ]; then add_counts_of "$out/test-counts"; fi
counts_line >"$out/counts"
[ "$failed" -eq 0 ]
