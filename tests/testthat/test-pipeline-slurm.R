# The prediction article's pipeline with its workers as Slurm jobs
# (other-workers/slurm.R), on a one-node Slurm cluster of the test's own
# (helper-slurm.R): the blocks are the one-process result, and a job that
# Slurm ends is computed again in the same run.

# The article's Slurm workers, two at a time on the test cluster's two CPUs,
# with the limits given.
slurm_workers <- function(minutes = 30, memory_gigabytes = 1) {
  c(readLines(system.file("sunspots-pipeline", "other-workers", "slurm.R", package = "Quillmarsh")),
    "article_workers <- workers",
    sprintf("workers <- function() article_workers(jobs = 2, minutes = %s, memory_gigabytes = %s)",
            minutes, memory_gigabytes))
}

# The Slurm job that first computes the block at `position` holds
# `hog_bytes` of memory and lingers; act(job id) is called once it does.
# Returns log(), the path of that job's Slurm log.
lose_slurm_job_in_block <- function(position, act, hog_bytes, env = parent.frame()) {
  first_point <- targets::tar_read(blocks)[[position]][[1]]
  lingering <- tempfile("lingering-job-", tmpdir = getwd())
  add_pipeline_code("lingering", c(
    "predict_block_before_lingering <- predict_block",
    "predict_block <- function(points, model) {",
    sprintf("  if (identical(points[[1]], %s) && !file.exists(%s)) {", deparse(first_point, control = "hexNumeric"),
            deparse(lingering)),
    sprintf("    writeLines(Sys.getenv(c('SLURM_JOB_ID', 'SLURM_ARRAY_JOB_ID', 'SLURM_ARRAY_TASK_ID')), %s)",
            deparse(lingering)),
    sprintf("    hog <- rep(1, %s)", hog_bytes / 8),
    "    Sys.sleep(600)",
    "  }",
    "  predict_block_before_lingering(points, model)",
    "}"))
  actor <- callr::r_bg(function(lingering, act) {
    while (!file.exists(lingering) || length(readLines(lingering)) < 3) Sys.sleep(0.05)
    act(readLines(lingering)[[1]])
  }, args = list(lingering = lingering, act = act))
  withr::defer(actor$kill(), envir = env)
  list(log = function() {
    ids <- readLines(lingering)
    file.path("logs", sprintf("%s_%s.out", ids[[2]], ids[[3]]))
  })
}

test_that("Slurm jobs ended by a cancel, their time limit or their memory limit are computed again in the same run", {
  local_slurm_cluster()
  skip_if_not_installed("crew.cluster")
  local_pipeline(points = 6000, block_bytes = 2^21, workers = slurm_workers())
  expect_identical(make_pipeline(), all_blocks())
  expected <- prediction_in_one_process()
  expect_identical(pipeline_prediction(), expected)

  faults <- list(
    list(fault = "cancelled", workers = slurm_workers(),
         act = function(job) system2("scancel", job), hog_bytes = 0, words = "CANCELLED AT"),
    list(fault = "over its time limit", workers = slurm_workers(minutes = 1),
         act = function(job) NULL, hog_bytes = 0, words = "DUE TO TIME LIMIT"),
    list(fault = "over its memory limit", workers = slurm_workers(memory_gigabytes = 0.3),
         act = function(job) NULL, hog_bytes = 2^30, words = "exceeded memory limit")
  )
  for (case in faults) {
    writeLines(case$workers, "R/workers.R")
    lost <- lose_slurm_job_in_block(3, case$act, case$hog_bytes)
    targets::tar_destroy(ask = FALSE)
    expect_identical(make_pipeline(), all_blocks(), label = case$fault)
    expect_identical(pipeline_prediction(), expected, label = case$fault)
    expect_match(paste(readLines(lost$log()), collapse = "\n"), case$words, label = case$fault)
    expect_identical(slurm_output("squeue", "-h", Sys.getenv("SLURM_CONF")), character(), label = case$fault)
  }
})
