#!/usr/bin/env bash
# Installs the package on the stable stack and runs its demo, as a user who
# installed it would: demo("mcycle-gp", package = "Quillmarsh"), with its
# plot kept in build/demo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/install-package.sh" "$root/build/lib-demo"
mkdir -p "$root/build/demo"
R_LIBS="$root/build/lib-demo" Rscript --vanilla -e 'options(quillmarsh.demo.dir = commandArgs(TRUE)[[1]])' \
  -e 'demo("mcycle-gp", package = "Quillmarsh", ask = FALSE, echo = FALSE)' "$root/build/demo"
