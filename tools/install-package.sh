#!/usr/bin/env bash
# Installs the package from this checkout into the library given, building
# it from a source tarball in a folder of its own, so that src/ is left alone;
# then its companion, quillmarshtargets, where the engines it imports are
# installed (elsewhere it says that it leaves it out).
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
install() {
  local package=$1 folder=$2
  (cd "$work" && R CMD build "${build_options[@]}" "$folder" >>"$log" 2>&1) &&
    R_LIBS="$lib${R_LIBS:+:$R_LIBS}" R CMD INSTALL --no-test-load "${install_options[@]}" -l "$lib" \
      "$work/${package}"_*.tar.gz >>"$log" 2>&1 ||
    { echo "installing $package into $lib failed; the end of the build log:" >&2; tail -n 40 "$log" >&2; exit 1; }
}
install_options=("$@")
: >"$log"
install Quillmarsh "$root"
missing=$(R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript --vanilla -e '
  imports <- read.dcf(commandArgs(TRUE), "Imports")
  imports <- trimws(sub("\\(.*", "", strsplit(imports, ",")[[1]]))
  cat(imports[!vapply(imports, requireNamespace, logical(1), quietly = TRUE)])' "$root/quillmarshtargets/DESCRIPTION")
if [ -z "$missing" ]; then
  install quillmarshtargets "$root/quillmarshtargets"
else
  echo "note: quillmarshtargets is left out of $lib: it imports what is not installed: $missing"
fi
