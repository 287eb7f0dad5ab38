# The pipeline's limit_task_time(): a crew controller that cancels a task
# once it has run on a worker for longer than its limit, and the pipeline
# that uses it.

# The results of the controller's first n tasks to end, by name, taken as
# they come for at most `seconds`.
pop_results <- function(controller, n, seconds) {
  results <- list()
  deadline <- Sys.time() + seconds
  while (length(results) < n && Sys.time() < deadline) {
    result <- controller$pop()
    if (is.null(result)) Sys.sleep(0.1) else results[[result$name]] <- result
  }
  results
}

test_that("limit_task_time() refuses what is not a crew controller or not one positive number of seconds, and warns of a limit that ssh beats", {
  skip_without_engines("crew")
  limit_task_time <- pipeline_code()$limit_task_time
  controller <- crew::crew_controller_local()
  cases <- list(
    list(controller = list(), seconds = 1, error = "`controller` must be a crew controller, not a controller group"),
    list(controller = crew::crew_controller_group(controller), seconds = 1,
         error = "`controller` must be a crew controller, not a controller group"),
    list(controller = controller, seconds = 0, error = "`seconds` must be one positive number"),
    list(controller = controller, seconds = NA_real_, error = "`seconds` must be one positive number"),
    list(controller = controller, seconds = c(1, 2), error = "`seconds` must be one positive number"),
    list(controller = controller, seconds = "60", error = "`seconds` must be one positive number")
  )
  for (case in cases) {
    expect_error(limit_task_time(case$controller, case$seconds), case$error, fixed = TRUE)
  }
  hosts <- pipeline_code()$ssh_workers("host1")
  expect_warning(limit_task_time(hosts, 30), "a limit of 30 seconds is shorter than the 40 or so that ssh takes",
                 fixed = TRUE)
  expect_no_warning(limit_task_time(hosts, 60))
})

test_that("a task over its limit is cancelled with the limit's words, while tasks waiting for the worker use none of it", {
  skip_if_no_engines()
  controller <- pipeline_code()$limit_task_time(crew::crew_controller_local(workers = 1, seconds_idle = 30), seconds = 3)
  withr::defer(controller$terminate())
  controller$start()
  # Four tasks of two seconds, eight in all on the one worker, then one of
  # a minute, then one more.
  for (task in 1:4) controller$push(Sys.sleep(2), name = paste0("short-", task))
  controller$push(Sys.sleep(60), name = "long")
  controller$push("after the long one", name = "last")
  results <- pop_results(controller, 6, seconds = 120)
  status <- vapply(results, function(result) result$status, "")
  expect_identical(status[sort(names(status))], c(last = "success", long = "cancel", `short-1` = "success",
                                                  `short-2` = "success", `short-3` = "success", `short-4` = "success"))
  expect_identical(results$long$error, paste(
    "ran for longer than its limit of 3 seconds, and was cancelled:",
    "its worker may be cut off from this session, stopped, or slower than the limit allows"))
  expect_identical(results$last$result[[1]], "after the long one")
})

test_that("a task that waits while the only worker holds a cancelled task uses none of its limit, and runs once that worker answers", {
  skip_if_no_engines()
  controller <- pipeline_code()$limit_task_time(crew::crew_controller_local(workers = 1, seconds_idle = 30),
                                                seconds = 3)
  stopped <- tempfile("stopped-worker-")
  withr::defer({
    if (file.exists(stopped)) tools::pskill(as.integer(readLines(stopped)), tools::SIGCONT)
    controller$terminate()
  })
  controller$start()
  controller$push({
    writeLines(as.character(Sys.getpid()), stopped)
    tools::pskill(Sys.getpid(), tools::SIGSTOP)
    "first"
  }, data = list(stopped = stopped), name = "first")
  controller$push("next", name = "next")
  cancelled <- pop_results(controller, 1, seconds = 60)
  expect_identical(cancelled$first$status, "cancel")
  expect_match(cancelled$first$error, "^ran for longer than its limit of 3 seconds")
  # mirai's dispatcher keeps the next task in its queue while the stopped
  # worker has not answered: for longer than the limit, it is not cancelled.
  expect_identical(pop_results(controller, 1, seconds = 5), list())
  tools::pskill(as.integer(readLines(stopped)), tools::SIGCONT)
  ran <- pop_results(controller, 1, seconds = 60)
  expect_identical(ran$`next`$status, "success")
  expect_identical(ran$`next`$result[[1]], "next")
})

test_that("a task done within its limit is never cancelled, however late the session takes its result", {
  skip_if_no_engines()
  controller <- pipeline_code()$limit_task_time(crew::crew_controller_local(workers = 1, seconds_idle = 30),
                                                seconds = 2)
  withr::defer(controller$terminate())
  controller$start()
  controller$push({
    Sys.sleep(1)
    "done"
  }, name = "quick")
  # The session sees the task taken, then is away for longer than the limit
  # (asleep, or busy with a big result), while the task ends.
  result <- NULL
  while (is.null(result) && mirai::unresolved(controller$tasks[[1]])) {
    result <- controller$pop()
    Sys.sleep(0.05)
  }
  Sys.sleep(3)
  if (is.null(result)) result <- controller$pop()
  expect_identical(result$status, "success")
  expect_true(is.na(result$error))
  expect_identical(result$result[[1]], "done")
})

test_that("a task done while the session was stopped for longer than the limit is not cancelled", {
  skip_if_no_engines()
  taken <- tempfile("taken-")
  finished <- tempfile("finished-")
  # A session (this child) that takes a task's result as a run does: its
  # result, of 128 MB, reaches the session only some time after it goes on.
  session <- callr::r_bg(function(code, taken, finished) {
    controller <- code$limit_task_time(crew::crew_controller_local(workers = 1, seconds_idle = 30), seconds = 2)
    on.exit(controller$terminate())
    controller$start()
    controller$push({
      Sys.sleep(1)
      file.create(finished)
      rep(1, 2^24)
    }, data = list(finished = finished), name = "big")
    # pop() launches the worker, and notes the task taken once it runs.
    while (controller$client$status()[["executing"]] < 1) {
      controller$pop()
      Sys.sleep(0.05)
    }
    result <- controller$pop()
    file.create(taken)
    deadline <- Sys.time() + 120
    while (is.null(result) && Sys.time() < deadline) {
      result <- controller$pop()
      Sys.sleep(0.05)
    }
    list(status = result$status, error = result$error, length = length(result$result[[1]]))
  }, args = list(code = pipeline_code(), taken = taken, finished = finished))
  withr::defer(session$kill())
  while (!file.exists(taken) && session$is_alive()) Sys.sleep(0.05)
  # Stopped, as a laptop asleep, from before the task ends until well past
  # its limit.
  tools::pskill(session$get_pid(), tools::SIGSTOP)
  stopped_at <- Sys.time()
  while (!file.exists(finished) && Sys.time() < stopped_at + 60) Sys.sleep(0.05)
  Sys.sleep(max(0, 4 - as.numeric(Sys.time() - stopped_at, units = "secs")))
  tools::pskill(session$get_pid(), tools::SIGCONT)
  session$wait(120000)
  expect_identical(session$get_result(), list(status = "success", error = NA_character_, length = as.integer(2^24)))
})

test_that("a worker stopped in its block ends the run at the limit, naming the block; the next run computes it, identical", {
  local_pipeline(points = 6000, block_bytes = 2^21, workers = paste(
    "workers <- function() {",
    "  launch_at_start(limit_task_time(crew::crew_controller_local(workers = 2, seconds_idle = 30), seconds = 10))",
    "}"
  ))
  expect_run_stopped_at_limit(seconds = 10)
})
