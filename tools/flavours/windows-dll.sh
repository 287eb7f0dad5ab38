#!/usr/bin/env bash
# Builds Quillmarsh.dll for 64-bit Windows with Debian's mingw-w64 cross
# compiler, from this checkout's src/, against the R, Rcpp and RcppArmadillo
# headers of the machine it runs on; then reads the DLL back. No R for
# Windows is at hand, so R.dll, Rblas.dll and Rlapack.dll are stood in for by
# import libraries made from the symbols this machine's libR, BLAS and LAPACK
# export; the DLL is linked, never run. Fails on any compiler warning, an
# unresolved symbol (the link), a DLL that needs anything but R's DLLs and
# Windows' own, or a missing entry point.
#   tools/flavours/windows-dll.sh WORK_DIR
set -euo pipefail
cd "$(dirname "$0")/../.."
work=$1
host=x86_64-w64-mingw32
cxx=$host-g++-posix
rm -rf "$work"
mkdir -p "$work"

# The flags R for Windows compiles packages with (its etc/Makeconf).
CXXFLAGS=(-std=gnu++17 -O2 -Wall -pedantic -mfpmath=sse -msse2 -mstackrealign)
include_dir() { Rscript --vanilla -e "cat(system.file('include', package = '$1'))"; }
r_include=$(Rscript --vanilla -e 'cat(R.home("include"))')
# R's configuration header as R for Windows has it: the platform has neither
# symbol visibility attributes nor alloca.h.
mkdir -p "$work/include"
grep -v -E 'define (HAVE_VISIBILITY_ATTRIBUTE|HAVE_ALLOCA_H)' "$r_include/Rconfig.h" >"$work/include/Rconfig.h"
INCLUDES=(-I"$work/include" -I"$r_include" -I"$(include_dir Rcpp)" -I"$(include_dir RcppArmadillo)")

# An import library for DLL, from the dynamic symbols that LIBRARY defines:
# its functions as code, its variables as DATA (imported through __imp_).
# Named as a static library, so that a -static link takes it.
import_library() {
  local dll=$1 library=$2 stem=${1%.dll}
  {
    echo "LIBRARY $dll"
    echo "EXPORTS"
    nm -D --defined-only "$library" | awk '$2 ~ /^[TWi]$/ { print $3 } $2 ~ /^[BDRV]$/ { print $3 " DATA" }' |
      sed 's/@.*//' | sort -u
  } >"$work/$stem.def"
  "$host-dlltool" -d "$work/$stem.def" -l "$work/lib$stem.a" -D "$dll"
}
r_library() { Rscript --vanilla -e "cat($1)"; }
import_library R.dll "$(R RHOME)/lib/libR.so"
import_library Rblas.dll "$(r_library 'extSoftVersion()[["BLAS"]]')"
import_library Rlapack.dll "$(r_library 'La_library()')"

for unit in src/*.cpp; do
  "$cxx" "${CXXFLAGS[@]}" -DNDEBUG "${INCLUDES[@]}" -c "$unit" -o "$work/$(basename "$unit" .cpp).o" \
    2>>"$work/compile.log"
done
if grep -q 'warning:' "$work/compile.log"; then
  echo "windows-dll: the compiler warned:" >&2
  grep -A3 'warning:' "$work/compile.log" >&2
  exit 1
fi

# The package's own Makevars.win names the libraries, with R for Windows'
# values for them; FLIBS (gfortran's run time) is left out, as nothing of the
# package is Fortran.
pkg_libs=$(make -s -f src/Makevars.win -f - LAPACK_LIBS=-lRlapack BLAS_LIBS=-lRblas FLIBS= print-libs <<<'print-libs: ; @echo $(PKG_LIBS)')
# shellcheck disable=SC2086 # one word per library
# The compiler's run-time libraries go into the DLL, as Rtools links them.
"$cxx" -shared -s -static -o "$work/Quillmarsh.dll" "$work"/*.o -L"$work" $pkg_libs -lR

"$host-objdump" -p "$work/Quillmarsh.dll" >"$work/headers.txt"
imports=$(sed -n 's/^\tDLL Name: //p' "$work/headers.txt" | sort -u | paste -s -d ' ')
echo "windows-dll: Quillmarsh.dll imports from: $imports"
for dll in $imports; do
  case $dll in
    R.dll | Rblas.dll | Rlapack.dll | KERNEL32.dll | msvcrt.dll) ;;
    *) echo "windows-dll: the DLL needs $dll, which R for Windows does not bring" >&2; exit 1 ;;
  esac
done
for name in R_init_Quillmarsh _Quillmarsh_loglik_contrib _Quillmarsh_rbf_kernel; do
  grep -Eq "^[[:space:]]+\[ *[0-9]+\] $name\$" "$work/headers.txt" ||
    { echo "windows-dll: $name is not in the DLL's export table" >&2; exit 1; }
done
echo "windows-dll: R_init_Quillmarsh and both entry routines exported; $(grep -cE '^[[:space:]]+\[ *[0-9]+\] [^+]' "$work/headers.txt") exports in all"
