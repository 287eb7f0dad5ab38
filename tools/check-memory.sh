#!/usr/bin/env bash
# Memory checks of the installed package: the test suite and fuzz calls under
# valgrind, fuzz calls under gctorture, and the leak check.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
lib="$root/build/lib-memory"
bash "$root/tools/install-package.sh" "$lib"
export R_LIBS="$lib"
cd "$root"

echo "== valgrind: test suite and 200 fuzz calls"
log=build/valgrind.log
R --vanilla -d "valgrind --error-exitcode=0 --log-file=$log" -e '
  library(testthat)
  results <- as.data.frame(test_dir("tests/testthat", package = "Quillmarsh", load_package = "installed",
                                    reporter = SummaryReporter$new(show_praise = FALSE)))
  stopifnot(sum(results$failed) == 0, !any(results$error))
  source("tests/testthat/helper-fuzz.R")
  stopifnot(length(fuzz_calls(200, seed = 7)$faults) == 0)' >build/valgrind-r.log 2>&1 ||
  { tail -40 build/valgrind-r.log; exit 1; }
grep "ERROR SUMMARY" "$log"
grep -q "ERROR SUMMARY: 0 errors" "$log"

echo "== gctorture: 120 fuzz calls"
Rscript --vanilla tools/fuzz.R 120 11 torture

echo "== leaks"
Rscript --vanilla tools/leak-check.R
