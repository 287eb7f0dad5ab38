#!/usr/bin/env bash
# Knits README.Rmd into README.md against the package installed from this
# checkout, so that the README's examples show their real output. With
# --check, knits into a temporary file instead and fails, showing the
# difference, when README.md is not what README.Rmd gives. With LIB, uses the
# package already installed there.
#   tools/readme.sh [--check] [LIB]
set -euo pipefail
cd "$(dirname "$0")/.."
output=README.md
if [ "${1:-}" = --check ]; then
  output=$(mktemp --suffix=.md)
  trap 'rm -f "$output"' EXIT
  shift
fi
lib=${1:-}
if [ -z "$lib" ]; then
  lib=$PWD/scratch/lib-readme
  bash tools/install-package.sh "$lib"
fi
R_LIBS="$lib" Rscript --vanilla -e 'knitr::knit("README.Rmd", commandArgs(TRUE)[[1]], quiet = TRUE)' "$output" >/dev/null
# knitr 1.42 and later open a code block with "``` r", earlier ones with
# "```r": the same README either way.
fences() {
  sed -E 's/^``` r$/```r/' "$1"
}
if [ "$output" != README.md ] && ! diff -u <(fences README.md) <(fences "$output"); then
  echo "readme: README.md is not what README.Rmd gives; run make readme" >&2
  exit 1
fi
