# make bench-predict's branch sizing: the sunspot pipeline's mean and
# standard deviation at 3·10^6 points with its branches sized by their work
# (the shipped branch_seconds) and with a block a branch, on one worker and
# on every core, side by side in turns, each run in a fresh process
# (bench/scaling_one.R): tar_make() and read_blocks() of a fresh store. On
# one worker, whose blocks take as long either way, what the session spends
# on a branch is the difference of the two runs' times over the difference
# of their branches. Writes bench/branches.md.
#   R_LIBS=<Quillmarsh and the engines> Rscript bench/branches.R
source("bench/capped.R")
limit_gb <- 22
points <- 3e6
turns <- 3
cores <- parallel::detectCores()

# The seconds of a run, and its branches.
run_pipeline <- function(path, workers) {
  job <- run_capped("bench/scaling_one.R", c(path, workers, points, tempfile(fileext = ".rds")), limit_gb)
  if (job$failed) stop(sprintf("%s on %d workers failed: %s", path, workers, job$error))
  message(sprintf("%-23s %2d workers: %.1f s, %d branches", path, workers, job$fields[[1]], tail(job$fields, 1)))
  c(seconds = job$fields[[1]], branches = tail(job$fields, 1))
}

runs <- do.call(rbind, lapply(seq_len(turns), function(turn) {
  do.call(rbind, lapply(unique(c(1, cores)), function(workers) {
    sized <- run_pipeline("pipeline", workers)
    single <- run_pipeline("pipeline_block_a_branch", workers)
    data.frame(turn = turn, workers = workers, sized = sized[["seconds"]], sized_branches = sized[["branches"]],
               single = single[["seconds"]], single_branches = single[["branches"]])
  }))
}))
runs$ratio <- runs$single / runs$sized
runs$cost_ms <- 1000 * (runs$single - runs$sized) / (runs$single_branches - runs$sized_branches)

median_range <- function(x, format = "%.1f") {
  sprintf(paste0(format, " (", format, "–", format, ")"), median(x), min(x), max(x))
}
rows <- vapply(split(runs, runs$workers), function(r) {
  sprintf("| %d | %s s, %d branches | %s s, %d branches | %s |", r$workers[[1]], median_range(r$sized),
          r$sized_branches[[1]], median_range(r$single), r$single_branches[[1]], median_range(r$ratio, "%.2f"))
}, character(1))
one_worker <- runs[runs$workers == 1, ]
lines <- c(
  "# Branches sized by their work",
  "",
  sprintf(paste("Written by `make bench-predict` on %s, on %d cores: the sunspot pipeline at %g points, from",
                "`tar_make()` to `read_blocks()` of a fresh store, with branches sized by their work (the shipped",
                "`branch_seconds`) and with a block a branch, side by side in %d turns (medians, and ranges over",
                "the turns)."), format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), cores, points, turns),
  "",
  "| workers | sized by their work | a block a branch | a block a branch over sized |",
  "|---|---|---|---|",
  rows,
  "",
  sprintf(paste("The session's cost per branch, from the one-worker runs (the difference of their times over",
                "the difference of their branches): %s ms."), median_range(one_worker$cost_ms))
)
writeLines(lines, "bench/branches.md")
cat(lines, sep = "\n")
