# The fuzz driver of the test suite, for longer runs.
#   Rscript tools/fuzz.R <calls> <seed> [torture]
args <- commandArgs(trailingOnly = TRUE)
calls <- as.integer(args[[1]])
seed <- as.integer(args[[2]])
torture <- length(args) >= 3 && args[[3]] == "torture"

library(Quillmarsh)
source("tests/testthat/helper-fuzz.R")
started <- Sys.time()
result <- fuzz_calls(calls, seed, torture = torture)
cat(sprintf("fuzz: %d calls (seed %d%s) in %.1f s: %d values, %d errors, %d faults\n",
            calls, seed, if (torture) ", gctorture" else "",
            as.numeric(Sys.time() - started, units = "secs"),
            result$outcomes[["value"]], result$outcomes[["error"]], length(result$faults)))
if (length(result$faults)) {
  str(result$faults[seq_len(min(5, length(result$faults)))])
  quit(status = 1)
}
