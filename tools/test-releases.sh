#!/usr/bin/env bash
# The package on each Debian release our users run, as CRAN checks a package
# on several flavours: Debian 12, Debian 13 and Debian testing, each in a
# minimal root made with debootstrap that holds that release's own R, Rcpp,
# RcppArmadillo and BLAS from Debian, and this commit (git archive HEAD). In
# each root: the test suite and, unless --tests-only, R CMD check --as-cran
# with the vignette built.
#
# Prints one table (also written to build/releases/releases.md) and ends with
# "N passed, N failed" over all releases; a release whose tests did not run,
# or whose check did not pass, counts one failure more. Without
# --tests-only, the README's "Tested on" table is rewritten from the run.
#   tools/test-releases.sh [--tests-only]
set -euo pipefail
# shellcheck source=tools/roots.sh
source "$(dirname "$0")/roots.sh"
cd "$(dirname "$0")/.."

# Label and Debian suite of each release.
RELEASES=("Debian 12:bookworm" "Debian 13:trixie" "Debian testing:testing")
NEW_MACHINE_PACKAGES=(r-recommended make git ca-certificates)

with_check=true
[ "${1:-}" = --tests-only ] && with_check=false
require_root_user test-releases
mapfile -t setup_packages < <(bash tools/setup.sh --packages check)
out=build/releases
rm -rf "$out"
mkdir -p "$out"

passed=0
failed=0
rows=()
tested_on=()
for release in "${RELEASES[@]}"; do
  label=${release%%:*}
  suite=${release#*:}
  echo
  echo "== test-releases: $label ($suite)"
  started=$(date +%s)
  base=$(prepare_base_root "release-$suite" "$suite" suite "${NEW_MACHINE_PACKAGES[@]}" "${setup_packages[@]}")
  copy_of_root "$base"
  copy=$ROOT_COPY
  copy_project_into "$copy" /root/quillmarsh root
  flags=""
  [ "$with_check" = true ] && flags=--check
  in_root "$copy" root /root/quillmarsh "bash tools/in-release-root.sh '$label' $flags" || true
  results="$copy/root/quillmarsh/build/release"
  mkdir -p "$out/$suite"
  cp -r "$results/." "$out/$suite/" 2>/dev/null || true
  cp "$copy/root/quillmarsh/build/check/Quillmarsh.Rcheck/00check.log" "$out/$suite/00check.log" 2>/dev/null || true
  remove_root_copies
  seconds=$(($(date +%s) - started))

  read -r p _ f _ <"$out/$suite/counts" 2>/dev/null || { p=0; f=1; }
  passed=$((passed + p))
  failed=$((failed + f))
  check=$(cat "$out/$suite/check" 2>/dev/null || echo "did not run")
  if [ "$with_check" = true ] && [ ! -f "$out/$suite/check-passed" ]; then failed=$((failed + 1)); fi
  IFS=$'\t' read -r r rcpp rcpparmadillo armadillo blas <"$out/$suite/stack" 2>/dev/null ||
    r="?" rcpp="?" rcpparmadillo="?" armadillo="?" blas="?"
  stack="| $label | $r | $rcpp | $rcpparmadillo ($armadillo) | $blas |"
  rows+=("$stack $p passed, $f failed | $check | $seconds s |")
  tested_on+=("$stack $check |")
done

{
  echo "| release | R | Rcpp | RcppArmadillo (Armadillo) | BLAS | tests | R CMD check --as-cran | time |"
  echo "|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
} >"$out/releases.md"
echo
echo "== test-releases summary"
cat "$out/releases.md"
if [ "$with_check" = true ] && [ "$failed" -eq 0 ]; then
  {
    echo "| release | R | Rcpp | RcppArmadillo (Armadillo) | BLAS | R CMD check --as-cran |"
    echo "|---|---|---|---|---|---|"
    printf '%s\n' "${tested_on[@]}"
  } >"$out/tested-on.md"
  Rscript --vanilla -e 'source("bench/update-readme.R")' \
    -e 'update_readme("make test-releases", readLines("build/releases/tested-on.md"))'
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
