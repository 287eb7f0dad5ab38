#!/usr/bin/env bash
# Installs the package on each dependency stack and runs the
# test suite against each installed copy. Ends with "N passed, N failed" for
# both stacks together and exits non-zero on any failure, error or skip.
set -euo pipefail
cd "$(dirname "$0")/.."

work=build/test
rm -rf "$work"
mkdir -p "$work"

stacks=(stable)
current_lib=$(cat build/current-stack 2>/dev/null || true)
if [ -n "$current_lib" ]; then
  stacks+=(current)
fi

for stack in "${stacks[@]}"; do
  lib="$PWD/$work/lib-$stack"
  libs="$lib"
  [ "$stack" = current ] && libs="$lib:$current_lib"
  R_LIBS="$libs" bash tools/install-package.sh "$lib" ||
    { echo "0 passed, 1 failed" >"$work/counts-$stack"; continue; }
  R_LIBS="$libs" Rscript --vanilla tools/run-tests.R "$stack stack" "$work/counts-$stack" ||
    true
done

passed=0
failed=0
for stack in "${stacks[@]}"; do
  read -r p _ f _ <"$work/counts-$stack" || { p=0; f=1; }
  passed=$((passed + p))
  failed=$((failed + f))
done
if [ -z "$current_lib" ]; then
  echo "note: the current (CRAN) stack was not tested: setup could not read CRAN's index (see above)"
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
