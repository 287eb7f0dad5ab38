#!/usr/bin/env bash
# Memory checks of the installed package: the test suite and fuzz calls under
# valgrind, fuzz calls under gctorture, the test suite against a build with
# AddressSanitizer and UndefinedBehaviorSanitizer, and the leak check.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
lib="$root/build/lib-memory"
bash "$root/tools/install-package.sh" "$lib"
export R_LIBS="$lib"
cd "$root"

run_suite='
  library(testthat)
  results <- as.data.frame(test_dir("tests/testthat", package = "Quillmarsh", load_package = "installed",
                                    reporter = SummaryReporter$new(show_praise = FALSE)))
  stopifnot(sum(results$failed) == 0, !any(results$error))'

echo "== valgrind: test suite and 200 fuzz calls"
log=build/valgrind.log
R --vanilla -d "valgrind --log-file=$log" -e "$run_suite" \
  -e 'source("tests/testthat/helper-fuzz.R"); stopifnot(length(fuzz_calls(200, seed = 7)$faults) == 0)' \
  >build/valgrind-r.log 2>&1 || { tail -40 build/valgrind-r.log; exit 1; }
grep "ERROR SUMMARY" "$log"
grep -q "ERROR SUMMARY: 0 errors" "$log"

echo "== AddressSanitizer and UndefinedBehaviorSanitizer: test suite"
# Debian's R is not built with the sanitizers, so their runtimes are
# preloaded. R itself is not instrumented and frees nothing at exit, so leak
# detection is left to the leak check below; a 32 GB request gets NULL, as
# from the system's allocator, instead of address space.
asan_lib="$root/build/lib-asan"
R_MAKEVARS_USER="$root/tools/sanitizer.mk" bash "$root/tools/install-package.sh" "$asan_lib"
LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=20000 \
R_LIBS="$asan_lib" Rscript --vanilla -e "$run_suite" >build/asan.log 2>&1 ||
  { tail -40 build/asan.log; exit 1; }
if grep -E "runtime error|ERROR: AddressSanitizer" build/asan.log; then exit 1; fi
echo "0 sanitizer errors"

echo "== gctorture: 120 fuzz calls"
Rscript --vanilla tools/fuzz.R 120 11 torture

echo "== leaks"
Rscript --vanilla tools/leak-check.R
