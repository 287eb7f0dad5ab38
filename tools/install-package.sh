#!/usr/bin/env bash
# Installs the package from this checkout into the library given, building
# it from a source tarball in a folder of its own, so that src/ is left alone.
# With --with-articles the tarball is built with its vignettes, as a user's
# install has them; otherwise without, which is quicker. The build log is
# kept at LOG when one is given; further arguments go to R CMD INSTALL.
#   tools/install-package.sh [--with-articles] LIB [LOG [INSTALL OPTION...]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_options=(--no-build-vignettes --no-manual)
if [ "${1:-}" = --with-articles ]; then
  build_options=(--no-manual)
  shift
fi
lib=$1
mkdir -p "$lib"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
log=${2:-$work/install.log}
shift $(($# < 2 ? $# : 2))
(cd "$work" && R CMD build "${build_options[@]}" "$root" >"$log" 2>&1) &&
  R CMD INSTALL --no-test-load "$@" -l "$lib" "$work"/Quillmarsh_*.tar.gz >>"$log" 2>&1 ||
  { echo "installing Quillmarsh into $lib failed; the end of the build log:" >&2; tail -n 40 "$log" >&2; exit 1; }
