# make bench-predict: prediction from a GP conditioned on 2,000 points, its
# mean at 10^6 new points and its mean and standard deviation at 10^5 (the
# standard deviation costs n^2 per point, minutes at 10^6 on the reference
# BLAS). Each job runs in a fresh process (bench/predict_one.R) whose address
# space is capped, so that running out of memory is R's own error: blocked in
# one process, blocked on 2 worker processes by future_lapply() and by the
# article's targets pipeline on crew's workers, blocked in 2 jobs of a
# one-node Slurm cluster (the mean only), all at once, and the predict() of
# hetGP and GauPro; the pipeline's mean on 1, 2, 4, ... workers up to every
# core, for its speed-up. Then the blocked jobs once more under OpenBLAS, to
# see whether 2 workers give the one-process result there too, the
# pipeline with a worker or a Slurm job lost (bench/jobs.R), and the
# pipeline on hosts in network namespaces: a host or a Slurm node lost, cut
# off, slow or lossy, and two Slurm nodes against one (bench/hosts.R). Writes
# bench/predict.md and the README's table (the targets stay in
# bench/predict.md). Last, bench/scaling.R: future_lapply() on two plans and
# the pipeline at 3·10^6 and at 3·10^7 points on up to every core, against
# the machine's own ceiling (bench/scaling.md, bench/scaling-30000000.md);
# bench/branches.R: the pipeline's branches sized by their work against a
# block a branch (bench/branches.md); and bench/cluster.R: the pipeline at
# 10^8 points on a Slurm cluster of a node for each core but one, two of
# them lost mid-run (bench/cluster.md).
limit_gb <- 22
source("bench/update-readme.R")
source("bench/capped.R")
openblas <- paste0("R_LD_LIBRARY_PATH=", readLines("scratch/openblas"), ":", Sys.getenv("R_LD_LIBRARY_PATH"))
# The pipeline's engines, for every job: setup installs them for the bench,
# from CRAN into the library that scratch/r-engines names, or Debian's, in
# R's own library, where it names none.
engines <- readLines("scratch/r-engines")
Sys.setenv(R_LIBS = paste(c(Sys.getenv("R_LIBS"), engines[nzchar(engines)]), collapse = .Platform$path.sep))
predictions <- file.path(tempdir(), "predictions")
dir.create(predictions)

# Blocks sized in bytes: each block's largest matrix (n x b doubles, n the
# model's points) a little under 32 MB, glibc's largest threshold for serving
# an allocation with a fresh mmap, so that from the second block on R gets
# its memory back from the heap without touching new pages.
model_points <- 2000
block_points <- floor(30 * 2^20 / (8 * model_points))

run_job <- function(method, task, P, blas = "reference", points = block_points, workers = 2) {
  output <- file.path(predictions, sprintf("%s-%s-%s-%d-%d-%d.rds", method, task, blas, P, points, workers))
  job <- run_capped("bench/predict_one.R", c(method, task, P, output, points, workers), limit_gb,
                    env = if (blas == "OpenBLAS") openblas else character())
  figures <- if (job$failed) rep(NA, 9) else job$fields
  message(sprintf("%-8s %-4s P = %7d, %s BLAS: %s", method, task, P, blas,
                  if (job$failed) paste("failed:", job$error) else sprintf("%.1f s", figures[1])))
  data.frame(method = method, task = task, P = P, blas = blas, points = points, workers = workers,
             seconds = figures[1],
             peak_mb = figures[2] / 1024, baseline_mb = figures[3] / 1024,
             block_mb = figures[4] / 2^20, workers_mb = figures[5] / 1024,
             kernel_seconds = figures[6], product_seconds = figures[7],
             cluster_start_seconds = figures[8], cluster_stop_seconds = figures[9], error = job$error,
             output = if (job$failed) NA else output)
}

methods <- c("blocked", "workers", "pipeline", "slurm", "direct", "hetGP", "GauPro")
# The mean in one process, on 2 workers, through the pipeline and in 2
# Slurm jobs runs in turns: the host's speed drifts over minutes, and a
# ratio of two jobs run far apart would carry that drift. Each ratio is
# taken within a turn. So do the pipeline on more workers, and the blocked
# mean in one process with blocks of other sizes.
turns <- 3
in_parallel <- c("blocked", "workers", "pipeline", "slurm")
cores <- parallel::detectCores()
worker_counts <- unique(c(2^(0:floor(log2(cores))), cores))
curve_points <- c(500, 1000, 4000, 10000)
all_turns <- do.call(rbind, lapply(seq_len(turns), function(turn) {
  rbind(do.call(rbind, lapply(in_parallel, run_job, task = "mean", P = 1e6)),
        do.call(rbind, lapply(setdiff(worker_counts, 2), function(workers) {
          run_job("pipeline", "mean", 1e6, workers = workers)
        })),
        # What the pipeline costs whatever its blocks: one block of a
        # thousand points.
        run_job("pipeline", "mean", 1e3),
        do.call(rbind, lapply(curve_points, function(points) run_job("blocked", "mean", 1e6, points = points))))
}))
mean_turns <- all_turns[all_turns$P == 1e6 & all_turns$points == block_points & all_turns$workers == 2, ]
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
# The ratios within turns of one method's time over another's.
ratios_in_turns <- function(method, over) {
  seconds <- function(method) mean_turns$seconds[mean_turns$method == method]
  seconds(method) / seconds(over)
}
median_and_range <- function(x) sprintf("%.2f (%.2f–%.2f)", median(x), min(x), max(x))
# How much faster a method is than one process: the median and range of
# the ratios within turns.
speed_up <- function(method) {
  sprintf("%s times as fast", median_and_range(1 / ratios_in_turns(method, "blocked")))
}
labels <- c(blocked = "blocked, 1 process", workers = "blocked, 2 workers",
            pipeline = "blocked, pipeline on 2 workers", slurm = "blocked, 2 Slurm jobs", direct = "all at once",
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
# The blocked mean's time by the size of its blocks.
curve_lines <- c(
  "The blocked mean at 10^6 points in one process, by the size of its blocks (medians of the turns, and range):",
  "",
  "| block (new points) | its largest matrix | mean at 10^6 points |",
  "|---|---|---|",
  vapply(sort(c(curve_points, block_points)), function(points) {
    seconds <- all_turns$seconds[all_turns$method == "blocked" & all_turns$points == points]
    sprintf("| %d%s | %.1f MB | %.1f s (%.1f–%.1f) |", points, if (points == block_points) " (the bench's)" else "",
            8 * model_points * points / 2^20, median(seconds), min(seconds), max(seconds))
  }, character(1))
)

# The pipeline against future_lapply() on as many workers, and its speed-up
# over one process (without the pipeline) by the number of its workers,
# with its efficiency: the speed-up over the workers' number.
pipeline_seconds <- function(workers) {
  all_turns$seconds[all_turns$method == "pipeline" & all_turns$P == 1e6 & all_turns$workers == workers &
                      all_turns$points == block_points]
}
blocked_seconds <- mean_turns$seconds[mean_turns$method == "blocked"]
own_seconds <- all_turns$seconds[all_turns$method == "pipeline" & all_turns$P == 1e3]
pipeline_notes <- c(
  sprintf(paste("- The pipeline on 2 workers over future_lapply() on 2 workers, mean at 10^6 points: %s; target",
                "at most 1.10. Its time includes starting the pipeline's process and its workers, which",
                "future_lapply()'s workers had done before."),
          median_and_range(ratios_in_turns("pipeline", "workers"))),
  sprintf(paste("- The pipeline's own cost, whatever its blocks (a run of one block of 1,000 points on 2 workers):",
                "%.1f s (%.1f–%.1f); the pipeline on 2 workers less that cost over future_lapply(): %s."),
          median(own_seconds), min(own_seconds), max(own_seconds),
          median_and_range((pipeline_seconds(2) - own_seconds) / mean_turns$seconds[mean_turns$method == "workers"])),
  "",
  sprintf("The pipeline's mean at 10^6 points by its number of workers, on this machine's %d cores (target: an", cores),
  "efficiency of at least 0.85 at each count; medians of the turns, and range; the last column takes the",
  "pipeline's own cost off its time):",
  "",
  "| workers | time | speed-up over one process | efficiency | efficiency less the pipeline's own cost |",
  "|---|---|---|---|---|",
  vapply(worker_counts, function(workers) {
    speed <- blocked_seconds / pipeline_seconds(workers)
    sprintf("| %d | %.1f s (%.1f–%.1f) | %s | %.2f | %.2f |", workers, median(pipeline_seconds(workers)),
            min(pipeline_seconds(workers)), max(pipeline_seconds(workers)), median_and_range(speed),
            median(speed) / workers, median(blocked_seconds / (pipeline_seconds(workers) - own_seconds)) / workers)
  }, character(1))
)

# What a Slurm future costs, and what a lost worker or job costs the
# pipeline (bench/jobs.R).
jobs_output <- file.path(predictions, "jobs.rds")
jobs_run <- run_capped("bench/jobs.R", jobs_output, limit_gb)
lost_notes <- if (jobs_run$failed) paste("- The jobs' costs were not measured:", jobs_run$error) else {
  measured <- readRDS(jobs_output)
  seconds_of <- function(count) {
    seconds <- measured$costs$seconds[measured$costs$futures == count]
    sprintf("%.1f s (%.1f–%.1f)", median(seconds), min(seconds), max(seconds))
  }
  lost <- measured$faults
  c(sprintf("- A Slurm future that does nothing: %s; 8 of them on the 2 CPUs: %s (medians of 3 tries).",
            seconds_of(1), seconds_of(8)),
    "",
    sprintf("The article's pipeline on %d blocks of the tests' 6,000 points, the worker of one of them lost:",
            lost$blocks[[1]]),
    "",
    "| lost | from the loss to the run's end | blocks the run computed | the one-process result | Slurm's words |",
    "|---|---|---|---|---|",
    sprintf("| %s | %.0f s | %d of %d | %s | %s |", lost$fault, lost$loss_to_end, lost$computed, lost$blocks,
            ifelse(lost$identical, "identical", "differs"), ifelse(nzchar(lost$words), sprintf("`%s`", lost$words), "")))
}

# The pipeline on hosts in network namespaces: their faults, and a Slurm
# cluster of two nodes against one (bench/hosts.R).
hosts_output <- file.path(predictions, "hosts.rds")
hosts_run <- run_capped("bench/hosts.R", hosts_output, limit_gb)
host_notes <- if (hosts_run$failed) paste("- The hosts were not measured:", hosts_run$error) else {
  measured <- readRDS(hosts_output)
  seconds_or <- function(seconds, otherwise) {
    if (anyNA(seconds)) return(otherwise)
    if (length(seconds) == 1) sprintf("%.1f s", seconds) else sprintf("%.1f s (%.1f–%.1f)", median(seconds), min(seconds), max(seconds))
  }
  range_of <- function(counts) paste(unique(range(counts)), collapse = "–")
  fault_lines <- vapply(split(measured$faults, factor(measured$faults$fault, unique(measured$faults$fault))), function(tries) {
    end <- if (!all(tries$answered)) sprintf("none after %d s: stopped", measured$unanswered_after) else
      paste0(seconds_or(tries$to_end, ""), if (!any(tries$succeeded)) ", with an error naming the block")
    result <- if (!all(tries$answered)) "" else if (!all(tries$identical)) "differs" else
      if (all(is.na(tries$rerun_computed))) "identical" else
        sprintf("identical, after the next run computed %s blocks", range_of(tries$rerun_computed))
    sprintf("| %s | %d | %s | %s | %s | %s |", tries$fault[[1]], nrow(tries), seconds_or(tries$to_retry, "none"),
            end, range_of(tries$lost), result)
  }, character(1))
  degraded <- measured$degraded
  nodes <- measured$nodes
  node_seconds <- function(count) nodes$seconds[nodes$nodes == count]
  c(sprintf("The article's pipeline on hosts in network namespaces of this machine, on the tests' %d blocks of 6,000",
            measured$faults$blocks[[1]]),
    "points; the fault done to the first host once it has started a block, while the second works (medians and",
    sprintf("range of the tries; a run still going %d s after the fault is stopped):", measured$unanswered_after),
    "",
    "| fault | tries | from the fault to the engine's first retry | to the run's end | blocks lost | the one-process result |",
    "|---|---|---|---|---|---|",
    fault_lines,
    "",
    sprintf(paste("- A host over SSH %s, from the start: it computed %d of the %d blocks,",
                  "the other host %d; the run took %.1f s; the result %s."),
            degraded$degradation, degraded$degraded, degraded$blocks, degraded$other, degraded$seconds,
            ifelse(degraded$identical, "identical", "differs")),
    sprintf(paste("- The pipeline's mean and sd at 3·10^6 points (%d blocks) on a Slurm cluster of two nodes over one",
                  "of one node, each node of 2 CPUs with a job on each, the cluster up: %s times as fast (one node %s,",
                  "two nodes %s; %d turns)."),
            nodes$blocks[[1]], median_and_range(node_seconds(1) / node_seconds(2)),
            seconds_or(node_seconds(1), ""), seconds_or(node_seconds(2), ""), nrow(nodes) / 2))
}

failures <- jobs[nzchar(jobs$error), ]
write_report(
  "bench/predict.md", "Prediction at scale",
  c(sprintf("Written by `make bench-predict` on %s, R's reference BLAS: a GP conditioned on 2,000 points,",
            format(Sys.time(), "%Y-%m-%d %H:%M %Z")),
    sprintf("each job in a fresh process capped at %d GB of address space; time, and the peak resident memory", limit_gb + 1),
    sprintf("of the prediction with the model already in memory (GB: 2^30 bytes). Blocks of %d points (%.1f MB each).",
            block_points, 8 * model_points * block_points / 2^20),
    sprintf("The mean at 10^6 points in one process, on 2 workers, through the pipeline and in 2 Slurm jobs ran in %d turns: its", turns),
    "time is the median with the range of the turns, and its ratio the median and range of the ratios within turns."),
  table_lines,
  sprintf("- %s, %s at %d points: %s", failures$method, failures$task, failures$P, failures$error),
  notes = c(targets, "", curve_lines, "", pipeline_notes, "", lost_notes, "", host_notes)
)
update_readme("make bench-predict", table_lines)
for (bench in list("bench/scaling.R", c("bench/scaling.R", 3e7), "bench/branches.R", "bench/cluster.R")) {
  stopifnot(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", bench)) == 0)
}
