#!/usr/bin/env bash
# Installs the package on the stable stack and fits a Gaussian process with it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/install-package.sh" "$root/build/lib-demo"
R_LIBS="$root/build/lib-demo" Rscript --vanilla "$root/tools/demo.R"
