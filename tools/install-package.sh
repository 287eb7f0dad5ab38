#!/usr/bin/env bash
# Installs the package from this checkout into the library given, leaving no
# build products in src/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
lib=$1
mkdir -p "$lib"
R CMD INSTALL --preclean --no-test-load -l "$lib" "$root" >"$lib.log" 2>&1 ||
  { cat "$lib.log"; exit 1; }
rm -f "$root"/src/*.o "$root"/src/*.so
