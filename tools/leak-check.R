# 100,000 mixed calls (values, argument errors, numerical errors, warning
# lines, results too large to allocate): resident memory and R's live cells
# after them must match what they were after the first 1,000 calls, and
# after every failure the next call must give what a fresh process gives.
library(Quillmarsh)
source("tools/memory-kb.R")

# Resident memory (MB) and R's live cells, right after a garbage collection.
footprint <- function() {
  used <- gc()[, "used"]
  list(
    resident_mb = memory_kb("VmRSS") / 1024,
    cells = c(ncells = used[[1]], vcells = used[[2]])
  )
}

x <- seq(-2, 2, length.out = 40)
K <- crossprod(matrix(seq(-1, 1, length.out = 36), 6)) + diag(6)
y <- seq(0.5, 3, length.out = 6)
expected_kernel <- rbf_kernel(x, x + 0.25, 0.7, 2)
expected_loglik <- loglik_contrib(K, y, rev(y))

failures <- list(
  argument = function() rbf_kernel("a", 1, 1, 1),
  shape = function() loglik_contrib(K, y, y[-1]),
  numerical = function() loglik_contrib(matrix(c(1, NaN, 0, 1), 2), c(1, 2), c(0, 0)),
  size = function() rbf_kernel(1:65536, 1:65536, 1, 1),
  warning_line = function() loglik_contrib(matrix(1, 2, 2), c(1, 1), c(0, 0))
)
# 32 GB, refused by the system: only now and then, since each one asks for it.
allocation_failure <- function() rbf_kernel(1:65535, 1:65537, 1, 1)

discard <- file(nullfile(), open = "w")
sink(discard, type = "message")
mismatches <- 0L
run <- function(calls, offset) {
  for (call in offset + seq_len(calls)) {
    try(failures[[call %% length(failures) + 1]](), silent = TRUE)
    if (call %% 5000 == 500) try(allocation_failure(), silent = TRUE)
    ok <- identical(rbf_kernel(x, x + 0.25, 0.7, 2), expected_kernel) &&
      identical(loglik_contrib(K, y, rev(y)), expected_loglik)
    if (!ok) mismatches <<- mismatches + 1L
  }
}

run(1000, 0)
first <- footprint()
run(99000, 1000)
all <- footprint()
sink(type = "message")
close(discard)

cat("leak check: 100,000 rounds of a failing call and two good ones,",
    "with a 32 GB kernel refused every 5,000 rounds\n")
cat(sprintf("  resident memory: %.1f MB after 1,000, %.1f MB after 100,000 (%+.1f MB)\n",
            first$resident_mb, all$resident_mb, all$resident_mb - first$resident_mb))
cat(sprintf("  live R cells: %s after 1,000, %s after 100,000\n",
            paste(first$cells, collapse = "/"), paste(all$cells, collapse = "/")))
cat(sprintf("  calls after a failure that differed from a fresh process: %d\n", mismatches))
# A leak of one R object per failed call would show as 99,000 more live cells;
# a few hundred come and go with R's own caches.
if (abs(all$resident_mb - first$resident_mb) > 5 || mismatches > 0 ||
    any(abs(all$cells - first$cells) > 2000)) quit(status = 1)
