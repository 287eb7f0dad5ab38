# The article's pipeline with its workers as Slurm jobs (the workers-slurm.R
# template, through slurm_workers()), on a one-node Slurm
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
    # slurmstepd writes its words as it ends the job, which may be after
    # the run has computed the block again elsewhere.
    logged <- function() paste(readLines(lost$log()), collapse = "\n")
    deadline <- Sys.time() + 60
    while (!grepl(case$words, logged()) && Sys.time() < deadline) Sys.sleep(0.1)
    expect_match(logged(), case$words, label = case$fault)
    expect_identical(slurm_output("squeue", "-h", cluster), character(), label = case$fault)
  }
})

test_that("a run whose Slurm nodes are all drained stops saying so, at its start or once its jobs have waited; the remedy it gives lets the next run complete", {
  skip_if_no_engines()
  cluster <- local_slurm_cluster()
  local_pipeline(points = 6000, block_bytes = 2^21, workers = slurm_workers(seconds_to_start = 20))
  expect_identical(make_pipeline(), all_blocks())
  expected <- prediction_in_one_process()
  # Without the check, a run would wait a day for its jobs: one still going
  # after five minutes fails instead.
  make_pipeline_or_fail <- function() targets::tar_make(reporter = "silent", callr_arguments = list(timeout = 300))
  refusal <- paste("no node of Slurm partition main can start a worker: localhost is drain(ed|ing) \\(fan broken\\)\\.",
                   "`sinfo -R` lists why nodes are out of service")
  set_node_state <- function(...) slurm_output("scontrol", c("update", "NodeName=localhost", ...), cluster)
  resume_node <- function() {
    set_node_state("State=RESUME")
    wait_for(function() identical(slurm_output("sinfo", c("-h", "-o", "%T"), cluster), "idle"), "the node resumed")
  }

  # Drained before the run.
  targets::tar_invalidate(prediction)
  set_node_state("State=DRAIN", shQuote("Reason=fan broken"))
  expect_error(make_pipeline_or_fail(), refusal)
  expect_identical(computed_blocks(), integer())
  resume_node()
  expect_identical(make_pipeline(), all_blocks())
  expect_identical(pipeline_prediction(), expected)

  # Drained while the run's jobs wait behind a job that holds the node's
  # CPUs: found when they are submitted again, after seconds_to_start.
  targets::tar_invalidate(prediction)
  blocker <- slurm_output("sbatch", c("--parsable", "--cpus-per-task=2", "--output=/dev/null",
                                      shQuote("--wrap=sleep 600")), cluster)
  wait_for(function() identical(slurm_output("squeue", c("-h", "-j", blocker, "-o", "%T"), cluster), "RUNNING"),
           "the blocking job running")
  drainer <- callr::r_bg(function(blocker) {
    waiting <- function() {
      jobs <- system2("squeue", c("-h", "-o", shQuote("%i|%T")), stdout = TRUE)
      any(!startsWith(jobs, paste0(blocker, "|")) & endsWith(jobs, "|PENDING"))
    }
    while (!waiting()) Sys.sleep(0.1)
    system2("scontrol", c("update", "NodeName=localhost", "State=DRAIN", shQuote("Reason=fan broken")))
  }, args = list(blocker = blocker))
  withr::defer(drainer$kill())
  expect_error(make_pipeline_or_fail(), refusal)
  expect_identical(drainer$get_result(), 0L)
  slurm_output("scancel", blocker, cluster)
  resume_node()
  expect_identical(make_pipeline(), all_blocks())
  expect_identical(pipeline_prediction(), expected)
  wait_for(function() length(slurm_output("squeue", "-h", cluster)) == 0, "no job left")
})

test_that("Slurm nodes can start a worker or not by their state, and a Slurm that does not answer is said so", {
  skip_on_cran()
  skip_on_os("windows")
  stop_if_no_node_can_start <- pipeline_code()$stop_if_no_node_can_start
  # sinfo, as it answers for the case.
  bin <- withr::local_tempdir("sinfo-")
  withr::local_path(bin, action = "prefix")
  local_sinfo <- function(lines, status) {
    writeLines(c("#!/bin/sh", "cat <<'EOF'", lines, "EOF", paste("exit", status)), file.path(bin, "sinfo"))
    Sys.chmod(file.path(bin, "sinfo"), "0755")
  }
  cases <- list(
    list(lines = c("main*|n1|drained|fan broken", "main*|n2|down*|Not responding", "other|n3|idle|none"),
         partition = NULL, error = paste("no node of Slurm partition main can start a worker:",
                                         "n1 is drained (fan broken), n2 is down* (Not responding)")),
    list(lines = c("main*|n1|mixed+drain|kernel|update", "main*|n2|idle*|none"), partition = NULL,
         error = "n1 is mixed+drain (kernel|update), n2 is idle*."),
    list(lines = c("main*|n1|drained|none", "main*|n2|idle~|none"), partition = NULL, error = NA),
    list(lines = c("gpu|g1|allocated|none"), partition = "gpu", error = NA),
    list(lines = character(), partition = "gpu",
         error = "no node of Slurm partition gpu can start a worker: sinfo lists none."),
    list(lines = "sinfo: error: Unable to contact slurm controller (connect failure)", partition = NULL, status = 1,
         error = paste("Slurm does not answer, so no worker can start: sinfo says",
                       "\"sinfo: error: Unable to contact slurm controller (connect failure)\""))
  )
  for (case in cases) {
    local_sinfo(case$lines, if (is.null(case$status)) 0 else case$status)
    if (is.na(case$error)) {
      expect_no_error(stop_if_no_node_can_start(case$partition))
    } else {
      expect_error(stop_if_no_node_can_start(case$partition), case$error, fixed = TRUE)
    }
  }
})

test_that("jobs that sbatch would refuse stop the run with its words; those it takes go on", {
  skip_on_cran()
  skip_on_os("windows")
  stop_if_sbatch_refuses <- pipeline_code()$stop_if_sbatch_refuses
  # sbatch, answering as Slurm does when asked to validate a job script
  # (--test-only), after noting what it was given.
  bin <- withr::local_tempdir("sbatch-")
  given <- file.path(bin, "given")
  local_sbatch <- function(said, status) {
    writeLines(c("#!/bin/sh", sprintf('echo "$1" > %s; cat "$2" >> %s', given, given), sprintf("echo '%s' >&2", said),
                 paste("exit", status)), file.path(bin, "sbatch"))
    Sys.chmod(file.path(bin, "sbatch"), "0755")
  }
  lines <- c("#!/bin/sh", "#SBATCH --job-name=crew-worker-check", "#SBATCH --mem-per-cpu=102400M")
  local_sbatch("allocation failure: Requested node configuration is not available", 1)
  expect_error(stop_if_sbatch_refuses(lines, file.path(bin, "sbatch")), paste(
    "Slurm refuses the workers' jobs, so no worker can start: sbatch says \"allocation failure: Requested node",
    "configuration is not available\". The workers' options"), fixed = TRUE)
  expect_identical(readLines(given), c("--test-only", lines, "true"))
  local_sbatch("sbatch: Job 7 to start at 2027-01-04T05:40:00 using 1 processors on nodes n1 in partition main", 0)
  expect_no_error(stop_if_sbatch_refuses(lines, file.path(bin, "sbatch")))
})

test_that("a run whose Slurm jobs ask for more memory than a node has stops at once with sbatch's words", {
  skip_if_no_engines()
  local_slurm_cluster()
  local_pipeline(points = 6000, block_bytes = 2^21, workers = slurm_workers(memory_gigabytes = 100))
  expect_error(targets::tar_make(reporter = "silent", callr_arguments = list(timeout = 300)), paste0(
    "Slurm refuses the workers' jobs, so no worker can start: sbatch says \"[^\"]*",
    "Requested node configuration is not available\""))
  expect_identical(computed_blocks(), integer())
})
