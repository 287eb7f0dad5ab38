# make bench: times rbf_kernel() and loglik_contrib() against their peers,
# with glibc's default allocator and with glibc keeping freed memory, and
# writes bench/results.md and bench/results.png.
allocators <- list(
  default = character(),
  # glibc caps the mmap threshold at 32 MB: larger blocks are always mapped
  # afresh, whatever is asked.
  keep = c(MALLOC_TRIM_THRESHOLD_ = "17179869184", MALLOC_MMAP_THRESHOLD_ = "33554432")
)
rscript <- file.path(R.home("bin"), "Rscript")
source("tools/memory-kb.R")

run_child <- function(env, script, args) {
  output <- system2(rscript, c("--vanilla", script, args), stdout = TRUE,
                    env = if (length(env)) paste0(names(env), "=", env))
  status <- attr(output, "status")
  if (!is.null(status) && status != 0) stop(script, " failed")
  output
}

timings <- do.call(rbind, lapply(names(allocators), function(name) {
  message("timing with the ", name, " allocator")
  path <- tempfile(fileext = ".rds")
  run_child(allocators[[name]], "bench/timings.R", c(name, path))
  readRDS(path)
}))

peak_memory <- do.call(rbind, lapply(names(allocators), function(name) {
  peak_kb <- function(n) as.numeric(run_child(allocators[[name]], "bench/peak_memory.R", n))
  small <- peak_kb(10)
  large <- peak_kb(3000)
  data.frame(allocator = name, baseline_mb = small / 1024, large_mb = large / 1024,
             result_mb = 3000^2 * 8 / 2^20,
             ratio = (large - small) * 1024 / (3000^2 * 8))
}))

fmt <- function(x, digits = 3) formatC(x, digits = digits, format = "g", flag = "#")

table_of <- function(task, peers) {
  rows <- timings[timings$task == task, ]
  header <- c(
    "| allocator | size | contender | median (ms) | quillmarsh / contender |",
    "|---|---|---|---|---|"
  )
  body <- with(rows[rows$contender %in% peers, ], sprintf(
    "| %s | %s | %s | %s | %s |", allocator, size, contender, fmt(median_ms), fmt(ratio, 2)
  ))
  c(header, body)
}

cpu <- sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1])
la <- La_library()
info <- sessionInfo()
lines <- c(
  "# Benchmark results",
  "",
  sprintf("Written by `make bench` on %s.", format(Sys.time(), "%Y-%m-%d %H:%M %Z")),
  "",
  sprintf("- Machine: %s, %d cores, %.0f GB", cpu, parallel::detectCores(),
          memory_kb("MemTotal", "/proc/meminfo") / 2^20),
  sprintf("- %s; Rcpp %s, RcppArmadillo %s", R.version.string,
          packageVersion("Rcpp"), packageVersion("RcppArmadillo")),
  sprintf("- BLAS: %s; LAPACK: %s", info$BLAS, la),
  "- Contenders run side by side in one process, interleaved round by round;",
  "  ratios are medians of per-round ratios (below 1: Quillmarsh is faster).",
  "- Allocators: `default` is glibc as it comes; `keep` sets MALLOC_TRIM_THRESHOLD_",
  "  and MALLOC_MMAP_THRESHOLD_ (capped by glibc at 32 MB) so freed memory is reused",
  "  without first touches for results up to 32 MB.",
  "",
  "## rbf_kernel (n x n points)",
  "",
  "`quillmarsh_same` passes one vector twice; `floor` is the same six operations and",
  "`exp` written into memory already allocated and touched.",
  "",
  table_of("rbf_kernel", c("quillmarsh", "quillmarsh_same", "floor", "base_r", "kernlab")),
  "",
  "One vector passed twice against two different vectors of the same size",
  "(median of per-round ratios of `rbf_kernel(x, x, ...)` to `rbf_kernel(x, y, ...)`):",
  "",
  "| allocator | size | same / two |",
  "|---|---|---|",
  with(timings[timings$task == "same_over_two", ], sprintf("| %s | %s | %s |", allocator, size, fmt(ratio, 2))),
  "",
  "## loglik_contrib (symmetric positive-definite K, n x n)",
  "",
  "`solve_only` and `log_det_only` are Armadillo's two factorisations on their own;",
  "what loglik_contrib costs beyond their sum is everything else.",
  "",
  table_of("loglik_contrib", c("quillmarsh", "base_r", "cholesky", "mvtnorm", "solve_only", "log_det_only")),
  "",
  "## Peak resident memory, 3000 x 3000 kernel over a 10 x 10 baseline",
  "",
  "| allocator | baseline (MB) | 3000 x 3000 (MB) | result size (MB) | extra / result size |",
  "|---|---|---|---|---|",
  with(peak_memory, sprintf("| %s | %s | %s | %s | %s |", allocator, fmt(baseline_mb),
                            fmt(large_mb), fmt(result_mb), fmt(ratio, 3)))
)
writeLines(lines, "bench/results.md")

png("bench/results.png", width = 1200, height = 560, res = 110)
par(mfrow = c(1, 2))
plot_task <- function(task, contenders, xlab) {
  rows <- timings[timings$task == task & timings$contender %in% contenders, ]
  colours <- setNames(seq_along(contenders), contenders)
  plot(rows$size, rows$median_ms, log = "xy", type = "n", xlab = xlab,
       ylab = "median time (ms)", main = task)
  for (name in contenders) for (alloc in names(allocators)) {
    line <- rows[rows$contender == name & rows$allocator == alloc, ]
    lines(line$size, line$median_ms, type = "b", pch = 16, col = colours[[name]],
          lty = if (alloc == "default") 1 else 2)
  }
  legend("topleft", c(contenders, "default allocator", "glibc keeping memory"),
         col = c(colours, 1, 1), lty = c(rep(1, length(contenders)), 1, 2),
         pch = c(rep(16, length(contenders)), NA, NA), bty = "n", cex = 0.8)
}
plot_task("rbf_kernel", c("quillmarsh", "quillmarsh_same", "floor", "base_r", "kernlab"),
          "points per vector (n x n kernel)")
plot_task("loglik_contrib", c("quillmarsh", "base_r", "cholesky", "mvtnorm"), "n")
invisible(dev.off())
cat(lines, sep = "\n")
