# make bench-predict: prediction from a GP conditioned on 2,000 points, its
# mean at 10^6 new points and its mean and standard deviation at 10^5 (the
# standard deviation costs n^2 per point, minutes at 10^6 on the reference
# BLAS). Each job runs in a fresh process (bench/predict_one.R) whose address
# space is capped, so that running out of memory is R's own error: blocked in
# one process, blocked on 2 worker processes, blocked in 2 jobs of a one-node
# Slurm cluster (the mean only), all at once, and the predict() of hetGP and
# GauPro. Then the blocked jobs once more under OpenBLAS, to see
# whether 2 workers give the one-process result there too. Writes
# bench/predict.md and the README's table (the targets stay in bench/predict.md).
limit_gb <- 22
source("bench/update-readme.R")
source("bench/capped.R")
openblas <- paste0("R_LD_LIBRARY_PATH=", readLines("build/openblas"), ":", Sys.getenv("R_LD_LIBRARY_PATH"))
predictions <- file.path(tempdir(), "predictions")
dir.create(predictions)

run_job <- function(method, task, P, blas = "reference") {
  output <- file.path(predictions, sprintf("%s-%s-%s.rds", method, task, blas))
  job <- run_capped("bench/predict_one.R", c(method, task, P, output), limit_gb,
                    env = if (blas == "OpenBLAS") openblas else character())
  figures <- if (job$failed) rep(NA, 9) else job$fields
  message(sprintf("%-8s %-4s P = %7d, %s BLAS: %s", method, task, P, blas,
                  if (job$failed) paste("failed:", job$error) else sprintf("%.1f s", figures[1])))
  data.frame(method = method, task = task, P = P, blas = blas, seconds = figures[1],
             peak_mb = figures[2] / 1024, baseline_mb = figures[3] / 1024,
             block_mb = figures[4] / 2^20, workers_mb = figures[5] / 1024,
             kernel_seconds = figures[6], product_seconds = figures[7],
             cluster_start_seconds = figures[8], cluster_stop_seconds = figures[9], error = job$error,
             output = if (job$failed) NA else output)
}

methods <- c("blocked", "workers", "slurm", "direct", "hetGP", "GauPro")
# The mean in one process and on 2 workers or 2 Slurm jobs runs in turns:
# the host's speed drifts over minutes, and a ratio of two jobs run far
# apart would carry that drift. Each ratio is taken within a turn.
turns <- 3
in_parallel <- c("blocked", "workers", "slurm")
mean_turns <- do.call(rbind, lapply(seq_len(turns), function(turn) {
  do.call(rbind, lapply(in_parallel, run_job, task = "mean", P = 1e6))
}))
# A method's turn of median time stands for it, with the range of all turns.
median_turn <- function(method) {
  rows <- mean_turns[mean_turns$method == method, ]
  row <- rows[order(rows$seconds)[ceiling(turns / 2)], ]
  transform(row, low = min(rows$seconds), high = max(rows$seconds))
}
jobs <- rbind(
  do.call(rbind, lapply(in_parallel, median_turn)),
  transform(rbind(
    do.call(rbind, lapply(setdiff(methods, in_parallel), run_job, task = "mean", P = 1e6)),
    do.call(rbind, lapply(setdiff(methods, "slurm"), run_job, task = "sd", P = 1e5)),
    run_job("blocked", "sd", 1e5, "OpenBLAS"),
    run_job("workers", "sd", 1e5, "OpenBLAS")
  ), low = NA, high = NA)
)

job <- function(method, task, blas = "reference") {
  jobs[jobs$method == method & jobs$task == task & jobs$blas == blas, ]
}
# The largest difference, relative to the largest value, between the blocked
# one-process result and another method's: "none" when identical, "" when
# either failed or was not run (Slurm's sd).
difference_from_blocked <- function(task, other, blas = "reference") {
  outputs <- c(job("blocked", task, blas)$output, job(other, task, blas)$output)
  if (length(outputs) < 2 || anyNA(outputs)) return("")
  x <- readRDS(outputs[[1]])
  y <- readRDS(outputs[[2]])
  if (identical(x, y)) return("none")
  worst <- max(vapply(names(x), function(name) max(abs(x[[name]] - y[[name]]) / max(abs(x[[name]]))), 1))
  sprintf("%.1e", worst)
}

cell <- function(row) {
  if (nrow(row) == 0) return("not run")
  if (is.na(row$seconds)) return("fails")
  memory <- if (row$method == "slurm") {
    sprintf("%.2f GB + jobs (not measured)", row$peak_mb / 1024)
  } else if (row$workers_mb > 0) {
    sprintf("%.2f GB + workers %.2f GB", row$peak_mb / 1024, row$workers_mb / 1024)
  } else {
    sprintf("%.2f GB", row$peak_mb / 1024)
  }
  range <- if (is.na(row$low)) "" else sprintf(" (%.1f–%.1f)", row$low, row$high)
  sprintf("%.1f s%s, %s", row$seconds, range, memory)
}
# How much faster a method is than one process: the median and range of
# the ratios within turns.
speed_up <- function(method) {
  seconds <- function(method) mean_turns$seconds[mean_turns$method == method]
  ratios <- seconds("blocked") / seconds(method)
  sprintf("%.2f times as fast (%.2f–%.2f)", median(ratios), min(ratios), max(ratios))
}
labels <- c(blocked = "blocked, 1 process", workers = "blocked, 2 workers",
            slurm = "blocked, 2 Slurm jobs", direct = "all at once",
            hetGP = "hetGP `predict()`", GauPro = "GauPro `pred()`")
table_lines <- c(
  "| method | mean at 10^6 points | mean and sd at 10^5 points | largest difference from blocked |",
  "|---|---|---|---|",
  vapply(methods, function(method) {
    differences <- if (method == "blocked") character() else {
      c(mean = difference_from_blocked("mean", method), sd = difference_from_blocked("sd", method))
    }
    differences <- differences[nzchar(differences)]
    difference <- paste(sprintf("%s: %s", names(differences), differences), collapse = "; ")
    sprintf("| %s | %s | %s | %s |", labels[[method]], cell(job(method, "mean")),
            cell(job(method, "sd")), difference)
  }, character(1))
)

blocked_mean <- job("blocked", "mean")
blocked_sd <- job("blocked", "sd")
memory_ratio <- function(row) row$peak_mb / (row$baseline_mb + row$block_mb)
targets <- c(
  sprintf("- Blocked peak memory over the model plus one block's matrices: %.2f (mean), %.2f (sd); target at most 1.1.",
          memory_ratio(blocked_mean), memory_ratio(blocked_sd)),
  sprintf("- 2 workers over one process, mean at 10^6 points: %s; target at least 1.6.", speed_up("workers")),
  sprintf(paste("- 2 Slurm jobs over one process, mean at 10^6 points: %s; target at least 1.4.",
                "The one-node cluster took %.1f s to start, its first job that does nothing included, and %.1f s",
                "to stop, not counted."),
          speed_up("slurm"),
          job("slurm", "mean")$cluster_start_seconds, job("slurm", "mean")$cluster_stop_seconds),
  sprintf("- Blocked mean over its kernels (%.1f s) plus its matrix-vector products (%.1f s): %.2f; target at most 1.3.",
          blocked_mean$kernel_seconds, blocked_mean$product_seconds,
          blocked_mean$seconds / (blocked_mean$kernel_seconds + blocked_mean$product_seconds)),
  sprintf("- Largest difference between 2 workers' result and one process's: %s (mean at 10^6 points), %s (mean and sd at 10^5) on the reference BLAS; %s under OpenBLAS (mean and sd at 10^5 points: %.1f s in one process, where OpenBLAS already runs the solves on both cores, %.1f s on 2 workers).",
          difference_from_blocked("mean", "workers"), difference_from_blocked("sd", "workers"),
          difference_from_blocked("sd", "workers", "OpenBLAS"),
          job("blocked", "sd", "OpenBLAS")$seconds, job("workers", "sd", "OpenBLAS")$seconds)
)
failures <- jobs[nzchar(jobs$error), ]
write_report(
  "bench/predict.md", "Prediction at scale",
  c(sprintf("Written by `make bench-predict` on %s, R's reference BLAS: a GP conditioned on 2,000 points,",
            format(Sys.time(), "%Y-%m-%d %H:%M %Z")),
    sprintf("each job in a fresh process capped at %d GB of address space; time, and the peak resident memory", limit_gb + 1),
    "of the prediction with the model already in memory (GB: 2^30 bytes). Blocks of 2,000 points.",
    sprintf("The mean at 10^6 points in one process, on 2 workers and in 2 Slurm jobs ran in %d turns: its", turns),
    "time is the median with the range of the turns, and its ratio the median and range of the ratios within turns."),
  table_lines,
  sprintf("- %s, %s at %d points: %s", failures$method, failures$task, failures$P, failures$error),
  notes = targets
)
update_readme("make bench-predict", table_lines)
