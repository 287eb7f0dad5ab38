#!/usr/bin/env bash
# Installs the package on the stable stack and fits a Gaussian process with it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
lib="$root/build/lib-demo"
mkdir -p "$lib"
R CMD INSTALL --preclean --no-test-load -l "$lib" "$root" >"$root/build/demo-install.log" 2>&1 ||
  { cat "$root/build/demo-install.log"; exit 1; }
rm -f "$root"/src/*.o "$root"/src/*.so
R_LIBS="$lib" Rscript --vanilla "$root/tools/demo.R"
