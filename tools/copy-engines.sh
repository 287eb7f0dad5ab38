#!/usr/bin/env bash
# Copies into the library given the engines that setup installed from CRAN
# into its cache (scratch/r-engines names that library), each where the
# library has no package of its name, so that quillmarshtargets installed
# there finds its imports in any R session. Nothing to copy where the
# engines are Debian's.
#   tools/copy-engines.sh LIB
set -euo pipefail
cd "$(dirname "$0")/.."
lib=$1
engines=$(cat scratch/r-engines 2>/dev/null || true)
[ -n "$engines" ] || exit 0
for package in "$engines"/*/; do
  name=$(basename "$package")
  [ -e "$lib/$name" ] || cp -a "$package" "$lib/"
done
