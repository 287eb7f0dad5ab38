# The prediction article's pipeline with its workers as Slurm jobs
# (other-workers/slurm.R, through slurm_workers()), on a one-node Slurm
# cluster of the test's own (helper-slurm.R): the blocks are the
# one-process result, and a job that Slurm ends is computed again in the
# same run.

test_that("Slurm jobs ended by a cancel, their time limit or their memory limit are computed again in the same run", {
  skip_if_no_engines()
  cluster <- local_slurm_cluster()
  local_pipeline(points = 6000, block_bytes = 2^21, workers = slurm_workers())
  expect_identical(make_pipeline(), all_blocks())
  expected <- prediction_in_one_process()
  expect_identical(pipeline_prediction(), expected)

  for (case in slurm_job_losses()) {
    writeLines(case$workers, "R/workers.R")
    lost <- lose_slurm_job_in_block(3, case$act, case$hog_bytes)
    targets::tar_destroy(ask = FALSE)
    expect_identical(make_pipeline(), all_blocks(), label = case$fault)
    expect_true(lost$acted(), label = case$fault)
    expect_identical(pipeline_prediction(), expected, label = case$fault)
    expect_match(paste(readLines(lost$log()), collapse = "\n"), case$words, label = case$fault)
    expect_identical(slurm_output("squeue", "-h", cluster), character(), label = case$fault)
  }
})
