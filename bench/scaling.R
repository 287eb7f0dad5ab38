# make bench-predict's scaling: the sunspot pipeline's mean and standard
# deviation at 3·10^6 points, or POINTS (the article's blocks of 30 MB), on
# 1, 2, 4, 8 workers and every core, or WORKERS, by future_lapply() on
# workers started beforehand (PSOCK workers, and mirai's daemons through
# future.mirai, with CRAN's future from the library that
# scratch/r-future-mirai names) and by the shipped pipeline on crew's local
# workers (its time all of tar_make() and read_blocks() on a fresh store),
# against the machine's own ceiling (bench/ceiling.R). A job on k workers
# can at best take as long as one of k processes computing blocks alone at
# once takes for ceiling(blocks / k) blocks. Each count runs in turns, every
# path side by side within a turn, for ratios within turns, with the
# pipeline's start, a run of one small block on the shipped 2 workers, at
# the end of each turn; each job in a fresh process (bench/scaling_one.R).
# Writes bench/scaling.md and its part of README.Rmd; at other POINTS
# bench/scaling-<POINTS>.md alone, and only on the WORKERS counts given
# bench/scaling-<POINTS>-workers-<WORKERS>.md, so that a part of a grid never
# overwrites the whole. TURNS (3 by default) sets how many turns.
#   [TURNS=<turns>] R_LIBS=<Quillmarsh and the engines> Rscript bench/scaling.R [<points> [<workers> ...]]
source("tools/memory-kb.R")
source("bench/capped.R")
source("bench/ceiling.R")
source("bench/update-readme.R")
limit_gb <- 22
args <- commandArgs(trailingOnly = TRUE)
points <- if (length(args) > 0) as.numeric(args[[1]]) else 3e6
turns <- as.integer(Sys.getenv("TURNS", "3"))
cores <- parallel::detectCores()
worker_counts <- if (length(args) > 1) as.integer(args[-1]) else unique(c(1, 2, 4, 8, cores))
readmes_run <- points == 3e6 && length(args) < 2
# Blocks each ceiling process computes: enough for seconds of work, fewer
# than the whole job's share so that the ceiling costs less than the job.
ceiling_blocks <- 24
scratch <- tempfile("scaling-")
dir.create(scratch)
future_mirai_lib <- readLines("scratch/r-future-mirai")
future_mirai_env <- paste0("R_LIBS=", paste(c(future_mirai_lib, Sys.getenv("R_LIBS")), collapse = .Platform$path.sep))

run_one <- function(path, workers, points, name, env = character()) {
  output <- file.path(scratch, paste0(name, ".rds"))
  job <- run_capped("bench/scaling_one.R", c(path, workers, points, output), limit_gb, env)
  if (job$failed) stop(sprintf("%s on %d workers failed: %s", path, workers, job$error))
  message(sprintf("%-13s %2d workers: %s s", path, workers, paste(sprintf("%.1f", job$fields), collapse = " ")))
  list(seconds = job$fields, output = output)
}

# The number of blocks.
block_count <- sunspot_block_count(points)

# Each turn: every count's three paths, then the pipeline's fixed cost (its
# tar_make() and read_blocks()), so that the machine's drift over a turn
# reaches the fixed cost as it reaches the counts.
turn_runs <- lapply(seq_len(turns), function(turn) {
  counts <- do.call(rbind, lapply(worker_counts, function(workers) {
    alone <- seconds_per_block_alone(workers, points, ceiling_blocks)
    lapplied <- run_one("future_lapply", workers, points, sprintf("future-%d-%d", turn, workers))
    on_mirai <- run_one("future_mirai", workers, points, sprintf("mirai-%d-%d", turn, workers),
                        future_mirai_env)
    piped <- run_one("pipeline", workers, points, sprintf("pipeline-%d-%d", turn, workers))
    expected <- readRDS(lapplied$output)
    same <- identical(expected, readRDS(piped$output)) && identical(expected, readRDS(on_mirai$output))
    unlink(c(lapplied$output, on_mirai$output, piped$output))
    data.frame(turn = turn, workers = workers, ceiling = alone * ceiling(block_count / workers),
               future_lapply = lapplied$seconds[[1]], future_start = lapplied$seconds[[2]],
               future_all_started = lapplied$seconds[[4]], future_mirai = on_mirai$seconds[[1]],
               future_mirai_all_started = on_mirai$seconds[[4]], pipeline = piped$seconds[[1]],
               pipeline_first = piped$seconds[[4]], pipeline_all_started = piped$seconds[[5]], identical = same)
  }))
  list(counts = counts, fixed_cost = run_one("pipeline", 2, 1000, sprintf("fixed-%d", turn))$seconds[2:3])
})
measured <- do.call(rbind, lapply(turn_runs, `[[`, "counts"))
fixed_cost <- vapply(turn_runs, `[[`, numeric(2), "fixed_cost")

median_and_range <- function(x, format = "%.2f") {
  sprintf(paste0(format, " (", format, "–", format, ")"), median(x), min(x), max(x))
}
by_count <- split(measured, measured$workers)
rows <- vapply(by_count, function(runs) {
  sprintf("| %d | %s | %s | %s | %s | %s | %s | %s |", runs$workers[[1]],
          median_and_range(runs$ceiling, "%.1f"), median_and_range(runs$future_lapply, "%.1f"),
          median_and_range(runs$pipeline, "%.1f"), median_and_range(runs$pipeline / runs$future_lapply),
          median_and_range(runs$pipeline / (runs$future_lapply + runs$future_start)),
          median_and_range(runs$ceiling / runs$future_lapply), median_and_range(runs$ceiling / runs$pipeline))
}, character(1))
# When each path's workers began: its dispatch, and the pipeline's process,
# model and blocks before its first block.
start_rows <- vapply(by_count, function(runs) {
  sprintf("| %d | %s | %s | %s |", runs$workers[[1]], median_and_range(runs$future_all_started),
          median_and_range(runs$pipeline_first), median_and_range(runs$pipeline_all_started))
}, character(1))
mirai_rows <- vapply(by_count, function(runs) {
  sprintf("| %d | %s | %s | %s | %s | %s |", runs$workers[[1]], median_and_range(runs$future_mirai, "%.1f"),
          median_and_range(runs$future_mirai / runs$future_lapply), median_and_range(runs$ceiling / runs$future_mirai),
          median_and_range(runs$future_mirai_all_started), median_and_range(runs$pipeline / runs$future_mirai))
}, character(1))
all_cores <- by_count[[as.character(max(worker_counts))]]
# A path's efficiency on the most workers, against the target of 0.90.
all_cores_efficiency <- function(seconds) {
  efficiency <- all_cores$ceiling / seconds
  sprintf("%s, %s", median_and_range(efficiency), if (median(efficiency) >= 0.90) "met" else "not met")
}
worst_ratio <- max(vapply(by_count, function(runs) median(runs$pipeline / runs$future_mirai), numeric(1)))
about <- sprintf(paste("Run on %s (%s), R's reference BLAS: the sunspot pipeline's mean and standard",
                       "deviation at %s points, %d blocks of 30 MB, each job in a fresh process. Times in seconds,",
                       "medians of %d turns with their range; ratios are taken within turns."),
                 format(Sys.Date()), this_machine(), format(points, big.mark = ",", scientific = FALSE),
                 block_count, turns)
table_lines <- c(
  paste("| workers | ceiling | `future_lapply()` | pipeline | pipeline ÷ `future_lapply()` |",
        "pipeline ÷ `future_lapply()` with its workers' start and the model | `future_lapply()`'s efficiency |",
        "pipeline's efficiency |"),
  "|---|---|---|---|---|---|---|---|",
  rows
)
start_lines <- c(
  "When the blocks began, in seconds from the start of `future_lapply()` and of `tar_make()`:",
  "",
  paste("| workers | `future_lapply()`: its last worker's first block | pipeline: its first block |",
        "pipeline: its last worker's first block |"),
  "|---|---|---|---|",
  start_rows
)
mirai_lines <- c(
  sprintf(paste("`future_lapply()` on mirai's daemons, started beforehand, through future.mirai's plan",
                "(`plan(future.mirai::mirai_cluster)`), with CRAN's future %s and future.mirai %s:"),
          packageVersion("future", lib.loc = future_mirai_lib),
          packageVersion("future.mirai", lib.loc = future_mirai_lib)),
  "",
  paste("| workers | on mirai's daemons | ÷ `future_lapply()` on PSOCK workers | efficiency |",
        "its last worker's first block | pipeline ÷ on mirai's daemons |"),
  "|---|---|---|---|---|---|",
  mirai_rows
)
target_lines <- c(
  sprintf("- The results of `future_lapply()` on both plans and of the pipeline identical in every run: %s.",
          if (all(measured$identical)) "yes" else "no"),
  sprintf(paste("- The pipeline within 1.10× `future_lapply()` on mirai's daemons at every count: largest median",
                "ratio %.2f; %s."), worst_ratio, if (worst_ratio <= 1.10) "met" else "not met"),
  sprintf(paste("- On %d workers, at least 0.90 of the ceiling: the pipeline %s; `future_lapply()` on PSOCK workers",
                "%s; on mirai's daemons %s."), max(worker_counts), all_cores_efficiency(all_cores$pipeline),
          all_cores_efficiency(all_cores$future_lapply), all_cores_efficiency(all_cores$future_mirai)),
  sprintf(paste("- The pipeline's start, a run of one block of 1,000 points on 2 workers, at most 3 s: `tar_make()`",
                "%s s; %s. `read_blocks()` after it, which asks `tar_outdated()` in a process of its own, %s s."),
          median_and_range(fixed_cost[1, ], "%.1f"), if (median(fixed_cost[1, ]) <= 3) "met" else "not met",
          median_and_range(fixed_cost[2, ], "%.1f"))
)
lines <- c(
  "# Scaling out on one machine",
  "",
  sprintf("Written by `make bench-predict` on %s.", format(Sys.time(), "%Y-%m-%d %H:%M %Z")),
  about,
  "The ceiling is what the job would take split evenly over as many independent processes, run at once, as",
  sprintf("there are workers (%d blocks each measured, at that many processes at once).", ceiling_blocks),
  "`future_lapply()`'s workers are started, and the model fitted, before its time begins (the next column but",
  "one counts them in); the pipeline's time is all of `tar_make()` and `read_blocks()` on a fresh store: its",
  "process, its workers' start, the model and the blocks. Efficiency is the ceiling over the time.",
  "",
  table_lines,
  "",
  start_lines,
  "",
  mirai_lines,
  "",
  target_lines
)
result_file <- if (readmes_run) {
  "bench/scaling.md"
} else if (length(args) > 1) {
  sprintf("bench/scaling-%s-workers-%s.md", format(points, scientific = FALSE), paste(worker_counts, collapse = "-"))
} else {
  sprintf("bench/scaling-%s.md", format(points, scientific = FALSE))
}
writeLines(lines, result_file)
cat(lines, sep = "\n")
if (readmes_run) update_readme("make bench-predict's scaling", c(about, "", table_lines, "", start_lines, "", mirai_lines, "", target_lines))
