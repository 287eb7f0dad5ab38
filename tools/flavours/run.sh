#!/usr/bin/env bash
# The package on the flavours our users run, as CRAN checks a package on
# several: each Debian release's own R stack on x86-64 with gcc, clang with
# libc++, arm64 under emulation, link-time optimisation, only the strong
# dependencies installed, and the Windows DLL cross-built. Each flavour runs
# in a throwaway copy of a minimal root made with debootstrap (tools/roots.sh)
# holding that release's own Debian packages and this commit (git archive
# HEAD); tools/flavours/in-root.sh runs its steps there.
#
# Prints one table (also written to scratch/flavours/flavours.md), the test
# suites' lists of what failed, if anything did, and ends with
# "N passed, N failed" over all flavours: the test suites' counts, and one
# for each other step. With --tests-only the `check` steps (R CMD check
# --as-cran with the vignettes) are left out; otherwise the README's "Tested
# on" table is rewritten from the run when every flavour passed. With
# --after-make-test the flavour of this machine's own release (its
# architecture, gcc) leaves out the tests that start daemons, which make test
# has just run in a root of that release.
#   tools/flavours/run.sh [--tests-only] [--after-make-test] [PATTERN: the flavours whose label matches it]
set -euo pipefail
# shellcheck source=tools/roots.sh
source "$(dirname "$0")/../roots.sh"
cd "$(dirname "$0")/../.."

# label | Debian suite | architecture | toolchain | steps
FLAVOURS=(
  "Debian 12|bookworm|amd64|gcc|tests check"
  "Debian 13|trixie|amd64|gcc|tests check"
  "Debian testing|testing|amd64|gcc|tests check"
  "Debian testing, clang|testing|amd64|clang-libc++|tests check"
  "Debian 13, arm64|trixie|arm64|gcc|tests-emulated"
  "Debian 13, LTO|trixie|amd64|gcc|lto"
  "Debian 12, strong dependencies only|bookworm|amd64|gcc|check-depends-only"
  "Windows, cross-built on Debian 12|bookworm|amd64|mingw-w64|windows-dll"
)
NEW_MACHINE_PACKAGES=(r-recommended make git ca-certificates)

# libomp: RcppArmadillo's sourceCpp() plugin links with R's OpenMP flag, and
# clang's OpenMP needs LLVM's run time.
toolchain_packages() {
  case $1 in
    gcc) ;;
    clang-libc++) echo clang libc++-dev libc++abi-dev libomp-dev ;;
    mingw-w64) echo g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 ;;
  esac
}

tests_only=false
if [ "${1:-}" = --tests-only ]; then
  tests_only=true
  shift
fi
after_make_test=false
if [ "${1:-}" = --after-make-test ]; then
  after_make_test=true
  shift
fi
only=${1:-}
# shellcheck disable=SC1091 # the machine's own
machine_release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
require_root_user test-flavours
mapfile -t setup_packages < <(bash tools/setup.sh --packages check)
out=scratch/flavours
rm -rf "$out"
mkdir -p "$out"

# shellcheck source=tools/counts.sh
source tools/counts.sh
rows=()
tested_on=()
for flavour in "${FLAVOURS[@]}"; do
  IFS='|' read -r label suite arch toolchain steps <<<"$flavour"
  [ -z "$only" ] || [[ $label =~ $only ]] || continue
  if [ "$tests_only" = true ]; then
    steps=$(for step in $steps; do [ "$step" = check ] || printf '%s ' "$step"; done)
  fi
  if [ "$after_make_test" = true ] && [ "$suite" = "$machine_release" ] && [ "$toolchain" = gcc ] &&
    [ "$arch" = "$(dpkg --print-architecture)" ]; then
    steps=${steps//tests/tests-after-make-test}
  fi
  name=$(echo "$label" | tr -c 'A-Za-z0-9\n' '-')
  echo
  echo "== test-flavours: $label ($suite, $arch, $toolchain: $steps)"
  started=$(date +%s)
  base_name=release-$suite
  [ "$arch" = "$(dpkg --print-architecture)" ] || base_name=$base_name-$arch
  # shellcheck disable=SC2046 # one word per package
  base=$(prepare_base_root "$base_name" "$suite" "$arch" suite "${NEW_MACHINE_PACKAGES[@]}" \
    "${setup_packages[@]}" $(toolchain_packages "$toolchain")) || base=""
  results="$out/$name"
  mkdir -p "$results"
  if [ -n "$base" ]; then
    copy_of_root "$base"
    copy_project_into "$ROOT_COPY" /root/quillmarsh root
    in_root "$ROOT_COPY" root /root/quillmarsh \
      "bash tools/flavours/in-root.sh '$label' '$toolchain' $steps" || true
    cp -r "$ROOT_COPY/root/quillmarsh/scratch/flavour/." "$results/" 2>/dev/null || true
    remove_root_copies
  fi
  seconds=$(($(date +%s) - started))

  add_counts_of "$results/counts"
  IFS=$'\t' read -r r rcpp rcpparmadillo armadillo blas architecture compiler slurm 2>/dev/null <"$results/stack" ||
    { r="?"; rcpp="?"; rcpparmadillo="?"; armadillo="?"; blas="?"; architecture=$arch; compiler="?"; slurm="?"; }
  outcome=$(paste -s -d ';' "$results/outcome" 2>/dev/null | sed 's/;/; /g' || echo "did not run")
  stack="| $label | $architecture | $compiler | $r | $rcpp | $rcpparmadillo ($armadillo) | $blas | $slurm |"
  rows+=("$stack $outcome | $seconds s |")
  tested_on+=("$stack $outcome |")
done

header="| flavour | architecture | compiler (C++ library) | R | Rcpp | RcppArmadillo (Armadillo) | BLAS | Slurm | result"
{
  echo "$header | time |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
} >"$out/flavours.md"
echo
echo "== test-flavours summary"
cat "$out/flavours.md"
if [ "$tests_only" = false ] && [ -z "$only" ] && [ "$failed" -eq 0 ]; then
  {
    echo "$header |"
    echo "|---|---|---|---|---|---|---|---|---|"
    printf '%s\n' "${tested_on[@]}"
  } >"$out/tested-on.md"
  Rscript --vanilla -e 'source("bench/update-readme.R")' \
    -e 'update_readme("make test-flavours", readLines("scratch/flavours/tested-on.md"))'
  bash tools/readme.sh
fi
print_failures "$out"/*/test-failures
counts_line
[ "$failed" -eq 0 ]
