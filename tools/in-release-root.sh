#!/usr/bin/env bash
# Runs inside a root of one Debian release (tools/test-releases.sh), from a
# copy of the project: installs the package on that release's own stack, runs
# the test suite against it and, with --check, R CMD check --as-cran. Writes
# under build/release/: counts ("N passed, N failed"), stack (the versions,
# tab-separated), check (the check's status line) and, when tools/check.sh
# accepted the check, check-passed.
#   tools/in-release-root.sh LABEL [--check]
set -uo pipefail
cd "$(dirname "$0")/.."
label=$1
out=build/release
mkdir -p "$out"
echo "0 passed, 1 failed" >"$out/counts"
echo "not run" >"$out/check"

bash tools/setup.sh check || exit 1
Rscript --vanilla tools/stack.R >"$out/stack"
bash tools/install-package.sh "$PWD/build/lib-release" || exit 1
R_LIBS="$PWD/build/lib-release" Rscript --vanilla tools/run-tests.R "$label" "$out/counts" ""
tests=$?

if [ "${2:-}" = --check ]; then
  if bash tools/check.sh; then touch "$out/check-passed"; fi
  sed -n 's/^Status: //p' build/check/Quillmarsh.Rcheck/00check.log >"$out/check" 2>/dev/null ||
    echo "did not finish" >"$out/check"
fi
[ "$tests" -eq 0 ]
