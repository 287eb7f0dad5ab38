# The demo's keep_blocks(): blocks kept in files as they are done, so that a
# lost worker or Slurm job costs only its own blocks, and progress reported
# block by block on every plan.

# Waits until no R worker of this process's plans is left, for at most two
# minutes; TRUE when none is.
no_worker_left <- function() {
  deadline <- Sys.time() + 120
  workers <- function() {
    children <- ps::ps_children(ps::ps_handle(), recursive = TRUE)
    Filter(function(child) {
      tryCatch(any(grepl("workRSOCK", ps::ps_cmdline(child))), error = function(e) FALSE)
    }, children)
  }
  while (length(workers()) > 0 && Sys.time() < deadline) Sys.sleep(0.1)
  length(workers()) == 0
}

test_that("a lost worker costs only its own blocks, and the next call computes only those", {
  skip_on_cran()
  for (package in c("callr", "future", "progressr", "ps", "withr")) skip_if_not_installed(package)
  demo <- sunspot_prediction()
  expected <- lapply(demo$blocks, demo$predict_block, model = demo$model)
  folder <- withr::local_tempdir()
  marker <- tempfile()
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)

  killer <- act_on_marker(marker, function(pid, job) tools::pskill(as.integer(pid), tools::SIGKILL))
  on.exit(killer$kill(), add = TRUE)
  lingering_block <- lingering(demo$predict_block, demo$blocks[[4]][[1]], marker)
  lost <- computing(folder, demo$keep_blocks(demo$blocks, lingering_block, model = demo$model, folder = folder))
  expect_match(conditionMessage(lost$outcome),
               "^1 of 4 blocks were not computed \\(block 4\\); calling keep_blocks\\(\\) again computes only these")
  # The engine's own words: the worker's connection broke (future before
  # 1.40) or the future was interrupted (later).
  expect_match(conditionMessage(lost$outcome), "futures reported: .*(error reading from connection|interrupted)")
  expect_identical(lost$computed, 1:3)
  future::plan(future::sequential)
  expect_true(no_worker_left())

  future::plan(future::multisession, workers = 2)
  again <- computing(folder, demo$keep_blocks(demo$blocks, demo$predict_block, model = demo$model, folder = folder))
  expect_identical(again$computed, 4L)
  expect_identical(again$outcome, expected)
  future::plan(future::sequential)
  expect_true(no_worker_left())
})

test_that("a Slurm job cancelled, over its time limit or over its memory limit costs only its own block", {
  local_slurm_cluster()
  for (package in c("callr", "progressr")) skip_if_not_installed(package)
  demo <- sunspot_prediction()
  expected <- lapply(demo$blocks, demo$predict_block, model = demo$model)
  old_plan <- slurm_plan()
  on.exit(future::plan(old_plan), add = TRUE)
  costs <- block_job_costs(demo$predict_block, demo$blocks[[1]], model = demo$model)
  for (case in slurm_faults(costs)) {
    folder <- withr::local_tempdir()
    marker <- tempfile()
    slurm_plan(c(list(ncpus = 1), case$resources))
    acting <- act_on_marker(marker, case$act)
    lingering_block <- lingering(demo$predict_block, demo$blocks[[2]][[1]], marker, case$hog_bytes)
    # Newer future.batchtools also warns of the lost job; the error says it.
    lost <- computing(folder, suppressWarnings(
      demo$keep_blocks(demo$blocks, lingering_block, model = demo$model, folder = folder)
    ))
    acting$kill()
    expect_match(conditionMessage(lost$outcome),
                 "^1 of 4 blocks were not computed \\(block 2\\); calling keep_blocks\\(\\) again", label = case$fault)
    expect_match(conditionMessage(lost$outcome), case$cause, perl = TRUE, label = case$fault)
    expect_identical(lost$computed, c(1L, 3L, 4L), label = case$fault)
    expect_identical(slurm_output("squeue", "-h", Sys.getenv("SLURM_CONF")), character(), label = case$fault)

    slurm_plan()
    again <- computing(folder, demo$keep_blocks(demo$blocks, demo$predict_block, model = demo$model, folder = folder))
    expect_identical(again$computed, 2L, label = case$fault)
    expect_identical(again$outcome, expected, label = case$fault)
  }
})

test_that("in one process the kept blocks are lapply()'s, a block's error names it, and done blocks are not redone", {
  for (package in c("future", "progressr", "withr")) skip_if_not_installed(package)
  demo <- sunspot_prediction()
  expected <- lapply(demo$blocks, demo$predict_block, model = demo$model)
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  folder <- withr::local_tempdir()

  failing <- function(points, model) {
    if (identical(points[[1]], demo$blocks[[3]][[1]])) stop("no prediction here")
    demo$predict_block(points, model)
  }
  first <- computing(folder, demo$keep_blocks(demo$blocks, failing, model = demo$model, folder = folder))
  expect_match(conditionMessage(first$outcome),
               "^2 of 4 blocks were not computed \\(block 3, block 4\\).*futures reported: no prediction here$")
  expect_identical(first$computed, 1:2)
  second <- computing(folder, demo$keep_blocks(demo$blocks, demo$predict_block, model = demo$model, folder = folder))
  expect_identical(second$computed, 3:4)
  expect_identical(second$outcome, expected)
  third <- computing(folder, demo$keep_blocks(demo$blocks, demo$predict_block, model = demo$model, folder = folder))
  expect_identical(third$computed, integer())
  expect_identical(third$outcome, expected)
})

test_that("every block's progress arrives, in one process and from workers", {
  skip_on_cran()
  for (package in c("future", "progressr", "withr")) skip_if_not_installed(package)
  demo <- sunspot_prediction()
  withr::local_options(progressr.enable = TRUE)
  old_plan <- future::plan()
  on.exit(future::plan(old_plan), add = TRUE)
  plans <- list(`one process` = function() future::plan(future::sequential),
                `2 workers` = function() future::plan(future::multisession, workers = 2))
  for (name in names(plans)) {
    plans[[name]]()
    reported <- progress_reported(
      demo$keep_blocks(demo$blocks, demo$predict_block, model = demo$model, folder = withr::local_tempdir())
    )
    expect_identical(reported, 1:4, label = name)
  }
  future::plan(future::sequential)
})

test_that("every block's progress arrives from Slurm jobs", {
  local_slurm_cluster()
  skip_if_not_installed("progressr")
  # These versions mark a job's progress as signalled in the job itself, so
  # that it never reaches the session; the blocks are computed and kept all
  # the same.
  skip_if(packageVersion("future.batchtools") >= "0.20.0",
          sprintf("future.batchtools %s does not relay progress from jobs", packageVersion("future.batchtools")))
  demo <- sunspot_prediction()
  withr::local_options(progressr.enable = TRUE)
  old_plan <- slurm_plan()
  on.exit(future::plan(old_plan), add = TRUE)
  reported <- progress_reported(
    demo$keep_blocks(demo$blocks, demo$predict_block, model = demo$model, folder = withr::local_tempdir())
  )
  expect_identical(reported, 1:4)
})
