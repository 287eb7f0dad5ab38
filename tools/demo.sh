#!/usr/bin/env bash
# Installs the package on the stable stack and runs its demo, as a user who
# installed it would: demo("mcycle-gp", package = "Quillmarsh"), with its
# plot kept in scratch/demo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/install-package.sh" "$root/scratch/lib-demo"
mkdir -p "$root/scratch/demo"
R_LIBS="$root/scratch/lib-demo" Rscript --vanilla -e 'options(quillmarsh.demo.dir = commandArgs(TRUE)[[1]])' \
  -e 'demo("mcycle-gp", package = "Quillmarsh", ask = FALSE, echo = FALSE)' "$root/scratch/demo"
