#!/usr/bin/env bash
# Installs the package from this checkout into the library given, building
# it from a source tarball in a folder of its own, so that src/ is left alone.
#   tools/install-package.sh LIB
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
lib=$1
mkdir -p "$lib"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && R CMD build --no-build-vignettes --no-manual "$root" >"$lib.log" 2>&1) &&
  R CMD INSTALL --no-test-load -l "$lib" "$work"/Quillmarsh_*.tar.gz >>"$lib.log" 2>&1 ||
  { cat "$lib.log"; exit 1; }
