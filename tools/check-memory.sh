#!/usr/bin/env bash
# Memory checks of the installed package: the test suite and fuzz calls under
# valgrind, fuzz calls under gctorture, the test suite against a build with
# AddressSanitizer and UndefinedBehaviorSanitizer, and the leak check.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
lib="$root/scratch/lib-memory"
bash "$root/tools/install-package.sh" "$lib"
export R_LIBS="$lib"
cd "$root"

# Fails unless the valgrind log given reports no error.
require_clean_valgrind_log() {
  grep "ERROR SUMMARY" "$1"
  grep -q "ERROR SUMMARY: 0 errors" "$1"
}

# Runs an R script of tools/ under valgrind; fails on any error it reports.
under_valgrind() {
  local name=$1
  shift
  local log="scratch/valgrind-$name.log"
  R --vanilla -d "valgrind --log-file=$log" -f "tools/$name.R" --args "$@" \
    >"scratch/valgrind-$name-r.log" 2>&1 || { tail -40 "scratch/valgrind-$name-r.log"; exit 1; }
  require_clean_valgrind_log "$log"
}

echo "== valgrind: test suite, its child R processes (the interrupted kernel among them), 200 fuzz calls"
rm -f scratch/valgrind-child-*.log
QUILLMARSH_CHILD_R_DEBUGGER="valgrind --child-silent-after-fork=yes --log-file=$root/scratch/valgrind-child-%p.log" \
  under_valgrind run-tests valgrind scratch/valgrind-counts
cat scratch/valgrind-counts
for log in scratch/valgrind-child-*.log; do
  require_clean_valgrind_log "$log" || exit 1
done
echo "child processes under valgrind: $(ls scratch/valgrind-child-*.log | wc -l)"
under_valgrind fuzz 200 7

echo "== AddressSanitizer and UndefinedBehaviorSanitizer: test suite"
# Debian's R is not built with the sanitizers, so their runtimes are
# preloaded. R itself is not instrumented and frees nothing at exit, so leak
# detection is left to the leak check below; a 32 GB request gets NULL, as
# from the system's allocator, instead of address space.
asan_lib="$root/scratch/lib-asan"
R_MAKEVARS_USER="$root/tools/sanitizer.mk" bash "$root/tools/install-package.sh" "$asan_lib"
LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=20000 \
R_LIBS="$asan_lib" Rscript --vanilla tools/run-tests.R sanitizers scratch/asan-counts >scratch/asan.log 2>&1 ||
  { tail -40 scratch/asan.log; exit 1; }
cat scratch/asan-counts
if grep -E "runtime error|ERROR: AddressSanitizer" scratch/asan.log; then exit 1; fi
echo "0 sanitizer errors"

echo "== gctorture: 120 fuzz calls"
Rscript --vanilla tools/fuzz.R 120 11 torture

echo "== leaks"
Rscript --vanilla tools/leak-check.R
