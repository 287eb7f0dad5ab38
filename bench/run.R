# make bench: times rbf_kernel() and loglik_contrib() against their peers,
# with glibc's default allocator and with glibc keeping freed memory, and the
# likelihoods again with OpenBLAS as R's BLAS; writes bench/results.md,
# bench/results.png and the summary in README.md.
#   R_LIBS=<package>:<peers> Rscript bench/run.R   (run from the checkout)
source("tools/memory-kb.R")
source("bench/update-readme.R")
rscript <- file.path(R.home("bin"), "Rscript")

allocators <- list(
  default = character(),
  # No block is mapped afresh and none handed back, whatever its size: what
  # is timed is the computation, without first touches of new memory.
  keep = c(MALLOC_TRIM_THRESHOLD_ = "17179869184", MALLOC_MMAP_MAX_ = "0")
)
# R's start-up script puts R_LD_LIBRARY_PATH first on the loader's path.
openblas <- c(R_LD_LIBRARY_PATH = paste(readLines("build/openblas"), Sys.getenv("R_LD_LIBRARY_PATH"), sep = ":"))

run_child <- function(env, script, args) {
  output <- system2(rscript, c("--vanilla", script, args), stdout = TRUE,
                    env = if (length(env)) paste0(names(env), "=", shQuote(env)))
  status <- attr(output, "status")
  if (!is.null(status) && status != 0) stop(script, " failed")
  output
}

# One run of bench/timings.R: name, environment, BLAS label, tasks.
runs <- list(
  list("default", allocators$default, "R's own", "all"),
  list("keep", allocators$keep, "R's own", "kernel"),
  list("default", c(allocators$default, openblas), "OpenBLAS", "loglik")
)
timings <- do.call(rbind, lapply(runs, function(run) {
  message(sprintf("timing: %s allocator, %s BLAS, %s", run[[1]], run[[3]], run[[4]]))
  path <- tempfile(fileext = ".rds")
  run_child(run[[2]], "bench/timings.R", c(run[[1]], shQuote(run[[3]]), run[[4]], path))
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
duration <- function(ms) {
  if (ms < 0.1) sprintf("%.3g µs", ms * 1000) else if (ms < 1000) sprintf("%.3g ms", ms) else sprintf("%.3g s", ms / 1000)
}

select <- function(task, allocator = "default", blas = "R's own") {
  timings[timings$task == task & timings$allocator == allocator & timings$blas == blas, ]
}

# One figure: a median in ms, or the median of per-round ratios of
# Quillmarsh's time to the contender's.
figure <- function(task, size, contender, column = "median_ms", allocator = "default", blas = "R's own") {
  rows <- select(task, allocator, blas)
  rows[rows$size == size & rows$contender == contender, column]
}

table_of <- function(task, allocator = "default", blas = "R's own") {
  rows <- select(task, allocator, blas)
  c("| size | contender | median (ms) | Quillmarsh ÷ contender |",
    "|---|---|---|---|",
    with(rows, sprintf("| %s | %s | %s | %s |", size, contender, fmt(median_ms), fmt(ratio, 2))))
}

# A row of the summary: Quillmarsh's time, then each contender's time with
# Quillmarsh's time over it.
summary_row <- function(job, task, size, contenders, allocator = "default", blas = "R's own") {
  cells <- vapply(contenders, function(contender) sprintf(
    "%s (%s)", duration(figure(task, size, contender, allocator = allocator, blas = blas)),
    fmt(figure(task, size, contender, "ratio", allocator, blas), 2)
  ), character(1))
  sprintf("| %s | %s | %s |", job, duration(figure(task, size, "quillmarsh", allocator = allocator, blas = blas)),
          paste(cells, collapse = " | "))
}

kernel_peers <- c("base_r", "kernlab", "hetGP", "GauPro")
loglik_peers <- c("base_r", "cholesky", "mvtnorm", "mvnfast")
summary_lines <- c(
  "Each cell: median time (Quillmarsh's time ÷ that time; below 1, Quillmarsh is faster).",
  "",
  "| kernel, n × n | Quillmarsh | base R | kernlab | hetGP | GauPro |",
  "|---|---|---|---|---|---|",
  summary_row("1000, memory kept", "rbf_kernel", 1000, kernel_peers, allocator = "keep"),
  summary_row("1000, fresh memory", "rbf_kernel", 1000, kernel_peers),
  summary_row("3000, fresh memory", "rbf_kernel", 3000, kernel_peers),
  summary_row("6000, fresh memory", "rbf_kernel", 6000, kernel_peers),
  "",
  "| likelihood, n | Quillmarsh | base R (`solve`, `determinant`) | Cholesky (`chol`, `backsolve`) | mvtnorm | mvnfast |",
  "|---|---|---|---|---|---|",
  unlist(lapply(c("R's own", "OpenBLAS"), function(blas) vapply(c(10, 100, 1000, 2000), function(n) {
    label <- if (blas == "OpenBLAS") "OpenBLAS" else "R's own BLAS"
    summary_row(sprintf("%d, %s", n, label), "loglik_contrib", n, loglik_peers, blas = blas)
  }, character(1)))),
  "",
  sprintf(paste(
    "With memory kept, the kernel takes %s× (1000 × 1000) and %s× (3000 × 3000) the time",
    "of a bare compiled loop writing into memory already touched; a fresh 3000 × 3000 result",
    "takes %s× and a fresh 6000 × 6000 one %s×, the rest being the first touches of new memory.",
    "One vector passed twice takes %s× the time of two vectors (1000 × 1000, memory kept), and",
    "a 3000 × 3000 kernel's peak memory exceeds a small one's by %s× its own %s MB."),
    fmt(figure("rbf_kernel", 1000, "floor", "ratio", "keep"), 3),
    fmt(figure("rbf_kernel", 3000, "floor", "ratio", "keep"), 3),
    fmt(figure("rbf_kernel", 3000, "floor", "ratio"), 2),
    fmt(figure("rbf_kernel", 6000, "floor", "ratio"), 2),
    fmt(figure("same_over_two", 1000, "quillmarsh_same", "ratio", "keep"), 2),
    fmt(peak_memory$ratio[peak_memory$allocator == "default"], 3),
    fmt(peak_memory$result_mb[1], 3))
)

cpu <- sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1])
lines <- c(
  "# Benchmark results",
  "",
  sprintf("Written by `make bench` on %s.", format(Sys.time(), "%Y-%m-%d %H:%M %Z")),
  "",
  sprintf("- Machine: %s, %d cores, %.0f GB", cpu, parallel::detectCores(),
          memory_kb("MemTotal", "/proc/meminfo") / 2^20),
  sprintf("- %s; Rcpp %s, RcppArmadillo %s; hetGP %s, GauPro %s, mvnfast %s", R.version.string,
          packageVersion("Rcpp"), packageVersion("RcppArmadillo"), packageVersion("hetGP"),
          packageVersion("GauPro"), packageVersion("mvnfast")),
  sprintf("- R's own BLAS: %s; LAPACK: %s", sessionInfo()$BLAS, La_library()),
  sprintf("- OpenBLAS: Debian's libopenblas0-pthread from %s, chosen for one run through R_LD_LIBRARY_PATH",
          readLines("build/openblas")),
  "- Contenders run side by side in one process, interleaved round by round;",
  "  ratios are medians of per-round ratios (below 1: Quillmarsh is faster).",
  "  Every peer is first checked to give the same values as Quillmarsh.",
  "- Allocators: `default` is glibc as it comes, so large results are fresh memory;",
  "  `keep` sets MALLOC_MMAP_MAX_=0 and a huge MALLOC_TRIM_THRESHOLD_, so freed memory",
  "  is reused at every size and no time goes into first touches.",
  "",
  "## Summary",
  "",
  summary_lines,
  "",
  "## rbf_kernel(x1, x2): two vectors of n points",
  "",
  "`floor` is the same six operations and `exp` written into memory already allocated and touched.",
  "",
  "### Default allocator",
  "",
  table_of("rbf_kernel"),
  "",
  "### Memory kept",
  "",
  table_of("rbf_kernel", "keep"),
  "",
  "## rbf_kernel(x, x): one vector of n points passed twice",
  "",
  "Peers given one set of points; `base_r_same` is `outer(x, x)`.",
  "",
  "### Default allocator",
  "",
  table_of("rbf_kernel_same"),
  "",
  "### Memory kept",
  "",
  table_of("rbf_kernel_same", "keep"),
  "",
  "Against two different vectors of the same size (median of per-round ratios):",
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
  "### R's own BLAS",
  "",
  table_of("loglik_contrib"),
  "",
  "### OpenBLAS",
  "",
  table_of("loglik_contrib", blas = "OpenBLAS"),
  "",
  "## Peak resident memory, 3000 x 3000 kernel over a 10 x 10 baseline",
  "",
  "| allocator | baseline (MB) | 3000 x 3000 (MB) | result size (MB) | extra / result size |",
  "|---|---|---|---|---|",
  with(peak_memory, sprintf("| %s | %s | %s | %s | %s |", allocator, fmt(baseline_mb),
                            fmt(large_mb), fmt(result_mb), fmt(ratio, 3)))
)
writeLines(lines, "bench/results.md")
update_readme("make bench", summary_lines)

# Each contender's time over base R's: what a reader wants to know.
png("bench/results.png", width = 1500, height = 560, res = 110)
par(mfrow = c(1, 3), mar = c(4.5, 4.5, 3, 1))
plot_ratios <- function(rows, contenders, main, xlab) {
  base <- rows[rows$contender == "base_r", c("size", "median_ms")]
  rows <- merge(rows[rows$contender %in% contenders, ], base, by = "size", suffixes = c("", "_base"))
  rows$over_base <- rows$median_ms / rows$median_ms_base
  colours <- setNames(seq_along(contenders), contenders)
  plot(rows$size, rows$over_base, log = "xy", type = "n", xlab = xlab,
       ylab = "time ÷ base R's time", main = main)
  abline(h = 1, col = "grey70", lty = 3)
  for (name in contenders) {
    line <- rows[rows$contender == name, ]
    line <- line[order(line$size), ]
    lines(line$size, line$over_base, type = "b", pch = 16, col = colours[[name]], lwd = 2)
  }
  legend("topleft", contenders, col = colours, lwd = 2, pch = 16, bty = "n", cex = 0.85)
}
plot_ratios(select("rbf_kernel"), c("quillmarsh", "floor", "kernlab", "hetGP", "GauPro"),
            "rbf_kernel, fresh memory", "points per vector (n x n kernel)")
plot_ratios(select("loglik_contrib"), c("quillmarsh", "cholesky", "mvtnorm", "mvnfast"),
            "loglik_contrib, R's own BLAS", "n")
plot_ratios(select("loglik_contrib", blas = "OpenBLAS"), c("quillmarsh", "cholesky", "mvtnorm", "mvnfast"),
            "loglik_contrib, OpenBLAS", "n")
invisible(dev.off())
cat(lines, sep = "\n")
