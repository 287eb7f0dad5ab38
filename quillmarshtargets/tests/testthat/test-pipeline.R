# The prediction article's long job: its targets pipeline on crew's local
# workers (helper-pipeline.R), and what a user gets when its inputs change,
# its store is damaged, read-only or shared, a worker or the session is
# interrupted, or a block fails.

test_that("changed inputs recompute only the blocks they change, and never give the old inputs' values", {
  local_pipeline(points = 12000, block_bytes = 2^21)
  expect_identical(make_pipeline(), all_blocks())
  expect_identical(pipeline_prediction(), prediction_in_one_process())
  expect_identical(make_pipeline(), integer())

  # Each change from the state the one before left; `computed` is what the
  # run after it must compute, from the blocks it made.
  changes <- list(
    list(label = "the last ten points moved", computed = function() blocks_holding(11991:12000), change = function() {
      add_pipeline_code("points", c(
        "new_points_over_evenly <- new_points_over",
        "new_points_over <- function(count) {",
        "  points <- new_points_over_evenly(count)",
        "  points[count - 0:9] <- points[count - 0:9] + 1e-3",
        "  points",
        "}"))
    }),
    list(label = "more points", computed = all_blocks,
         change = function() set_pipeline_input(".", "point_count", 13000)),
    list(label = "a smaller block size", computed = all_blocks,
         change = function() set_pipeline_input(".", "block_bytes", 2^20)),
    list(label = "a scalar of the model", computed = all_blocks, change = function() {
      add_pipeline_code("model", c(
        "sunspot_model_fitted <- sunspot_model",
        "sunspot_model <- function() {",
        "  model <- sunspot_model_fitted()",
        "  model$signal_variance <- 1.01 * model$signal_variance",
        "  model",
        "}"))
    }),
    list(label = "the block function's body", computed = all_blocks, change = double_block_sd)
  )
  for (case in changes) {
    old <- pipeline_prediction()
    case$change()
    expect_error(pipeline_prediction(), "prediction is not up to date with the pipeline's inputs", label = case$label)
    expect_identical(make_pipeline(), case$computed(), label = case$label)
    new <- pipeline_prediction()
    expect_identical(new, prediction_in_one_process(), label = case$label)
    expect_false(identical(new, old), label = case$label)
  }
})

test_that("the workers start as a run does, while the session computes the model", {
  local_pipeline(points = 6000, block_bytes = 2^21, workers = local_workers(3))
  # The workers that the session running the pipeline has started by the
  # time it fits the model, before any block waits for a worker.
  add_pipeline_code("model", c(
    "sunspot_model_fitted <- sunspot_model",
    "sunspot_model <- function() {",
    "  commands <- lapply(ps::ps_children(ps::ps_handle()), ps::ps_cmdline)",
    "  writeLines(as.character(sum(vapply(commands, function(x) any(grepl('crew_worker', x)), logical(1)))), 'workers')",
    "  sunspot_model_fitted()",
    "}"))
  expect_identical(make_pipeline(), all_blocks())
  expect_identical(readLines("workers"), "3")
  expect_identical(pipeline_prediction(), prediction_in_one_process())
})

test_that("the pipeline's own workers have room in their heap for four of a block's largest matrices", {
  block_bytes <- 2^23
  local_pipeline(points = 6000, block_bytes = block_bytes,
                 workers = readLines(system.file("templates", "workers-local.R", package = "quillmarshtargets")))
  heaps <- file.path(getwd(), "heaps")
  add_pipeline_code("heap", c(
    "predict_block_before_noting <- predict_block",
    "predict_block <- function(points, model) {",
    sprintf("  cat(8 * gc()[['Vcells', 'gc trigger']], '\\n', file = %s, append = TRUE)", deparse(heaps)),
    "  predict_block_before_noting(points, model)",
    "}"))
  expect_identical(make_pipeline(), all_blocks())
  # R's own start, 64 MB, and room for four matrices beyond it: below that,
  # blocks cost collections of the whole heap.
  expect_gte(min(scan(heaps, quiet = TRUE)), 64 * 2^20 + 4 * block_bytes)
  expect_identical(pipeline_prediction(), prediction_in_one_process())
})

test_that("a new build of Quillmarsh, another BLAS or another data set computes every block again", {
  local_pipeline(points = 6000, block_bytes = 2^21)
  make_pipeline()
  # Each change lasts until the end of the frame `env`.
  changes <- list(
    "Quillmarsh's compiled code" = function(env) {
      local_changed_package("Quillmarsh", env = env, function(copy) {
        append_byte(list.files(file.path(copy, "libs"), recursive = TRUE, full.names = TRUE))
      })
    },
    "Quillmarsh's R code" = function(env) {
      local_changed_package("Quillmarsh", env = env, function(copy) append_byte(file.path(copy, "R", "Quillmarsh.rdb")))
    },
    "R's BLAS" = function(env) local_changed_blas(env = env),
    "the data set" = function(env) {
      local_changed_package("datasets", env = env, function(copy) {
        change_data_set(copy, "sunspot.month", function(sunspots) replace(sunspots, 1, sunspots[[1]] + 1))
      })
    }
  )
  expect_every_block_again <- function(label) {
    changes[[label]](environment())
    expect_error(pipeline_prediction(), "prediction is not up to date with the pipeline's inputs", label = label)
    expect_identical(make_pipeline(), all_blocks(), label = label)
    expect_identical(pipeline_prediction(), prediction_in_one_process(), label = label)
  }
  for (label in names(changes)) expect_every_block_again(label)
})

test_that("a store computed in one locale is up to date in another", {
  local_pipeline(points = 6000, block_bytes = 2^21)
  # In C.UTF-8, R collates with ICU: "libs" before "R", as in English.
  withr::with_envvar(c(LC_ALL = "C"), make_pipeline())
  withr::local_envvar(LC_ALL = "C.UTF-8")
  expect_identical(pipeline_prediction(), prediction_in_one_process())
  expect_identical(make_pipeline(), integer())
})

test_that("blocks computed on any number of OpenBLAS threads are those of one: a store resumed on others holds no mix", {
  local_pipeline(points = 12000, block_bytes = 2^21)
  local_openblas(threads = 1)
  make_pipeline()
  expected <- pipeline_prediction()
  # Every other block, as a run stopped half-way leaves them, then computed
  # on four threads; then a store made afresh on four.
  again <- seq.int(1L, length(all_blocks()), by = 2L)
  targets::tar_invalidate(tidyselect::all_of(targets::tar_branch_names(prediction, again)))
  local_openblas(threads = 4)
  expect_identical(make_pipeline(), again)
  expect_identical(pipeline_prediction(), expected)
  targets::tar_destroy(ask = FALSE)
  make_pipeline()
  expect_identical(pipeline_prediction(), expected)
})

test_that("a damaged stored block is found and computed again, whatever the damage", {
  local_pipeline(points = 6000, block_bytes = 2^21)
  make_pipeline()
  expected <- pipeline_prediction()
  block_file <- function(position) {
    meta <- targets::tar_meta(fields = tidyselect::all_of(c("type", "path")))
    branches <- meta$name[meta$type %in% "branch"]
    file.path("_targets", "objects", branches[targets::tar_branch_index(branches) == position])
  }
  bytes_of <- function(file) readBin(file, "raw", file.size(file))
  damages <- list(
    truncated = function(file) writeBin(head(bytes_of(file), file.size(file) %/% 2), file),
    empty = function(file) writeBin(raw(), file),
    `random bytes` = function(file) writeBin(as.raw(sample(0:255, file.size(file), replace = TRUE)), file),
    `one flipped bit` = function(file) {
      bytes <- bytes_of(file)
      at <- length(bytes) %/% 2
      bytes[[at]] <- xor(bytes[[at]], as.raw(4))
      writeBin(bytes, file)
    },
    `another object` = function(file) saveRDS(list(mean = 1, sd = 2), file)
  )
  for (damage in names(damages)) {
    file <- block_file(3)
    time <- file.mtime(file)
    damages[[damage]](file)
    # As a failing disk leaves a file: its time unchanged.
    Sys.setFileTime(file, time)
    expect_error(pipeline_prediction(), "not up to date", label = damage)
    expect_identical(make_pipeline(), 3L, label = damage)
    expect_identical(pipeline_prediction(), expected, label = damage)
  }
})

test_that("a record of the blocks cut short, damaged or out of order is never read, and what the refusal says mends it", {
  local_pipeline(points = 6000, block_bytes = 2^21)
  make_pipeline()
  expected <- pipeline_prediction()
  record <- file.path("_targets", "meta", "meta")
  lines <- readLines(record)
  # The blocks' record, the pattern's line, is the last that the run wrote.
  expect_match(lines[[length(lines)]], "^prediction\\|pattern\\|")
  children <- targets::tar_meta(prediction, children)$children[[1]]
  last <- children[[length(children)]]
  # Each damage gives the pattern's line anew, and whether the file still
  # ends after it, as an append cut off does not.
  damages <- list(
    "cut within a block's name" = list(line = function(line) substr(line, 1, nchar(line) - 60), ended = FALSE),
    "cut after a block's name" = list(line = function(line) sub(paste0("\\*", last, ".*"), "", line), ended = FALSE),
    "a block fewer, its line whole" = list(line = function(line) sub(paste0("*", last), "", line, fixed = TRUE),
                                           ended = TRUE),
    "a block's name damaged" = list(line = function(line) sub(children[[3]], sub(".$", "x", children[[3]]), line,
                                                              fixed = TRUE), ended = TRUE),
    "two blocks swapped" = list(line = function(line) {
      sub(paste(children[2:3], collapse = "*"), paste(children[3:2], collapse = "*"), line, fixed = TRUE)
    }, ended = TRUE)
  )
  for (label in names(damages)) {
    damage <- damages[[label]]
    damaged <- c(lines[-length(lines)], damage$line(lines[[length(lines)]]))
    writeBin(charToRaw(paste0(paste(damaged, collapse = "\n"), if (damage$ended) "\n")), record)
    refusal <- tryCatch(pipeline_prediction(), error = conditionMessage)
    expect_type(refusal, "character")
    if (grepl("targets::tar_invalidate(prediction)", refusal, fixed = TRUE)) targets::tar_invalidate(prediction)
    make_pipeline()
    expect_identical(pipeline_prediction(), expected, label = label)
    lines <- readLines(record)
  }
})

test_that("an emptied record is computed again, and one that lost its first line is refused with words that mend it", {
  local_pipeline(points = 6000, block_bytes = 2^21)
  make_pipeline()
  expected <- pipeline_prediction()
  record <- file.path("_targets", "meta", "meta")
  writeBin(raw(), record)
  expect_error(pipeline_prediction(), "prediction is not up to date with the pipeline's inputs")
  expect_identical(make_pipeline(), all_blocks())
  expect_identical(pipeline_prediction(), expected)

  writeLines(readLines(record)[-1], record)
  refusal <- paste("the store's record _targets/meta/meta has lost its first line, and targets cannot read it: run",
                   "targets::tar_destroy(destroy = \"meta\"), then targets::tar_make()")
  expect_error(pipeline_prediction(), paste0("read_blocks(): ", refusal), fixed = TRUE)
  expect_error(make_pipeline(), refusal, fixed = TRUE)
  targets::tar_destroy(destroy = "meta", ask = FALSE)
  expect_identical(make_pipeline(), all_blocks())
  expect_identical(pipeline_prediction(), expected)
})

test_that("a pipeline that tar_config_set() names from another folder runs and reads as in its own", {
  folder <- local_pipeline(points = 6000, block_bytes = 2^21)
  withr::local_dir(dirname(folder))
  targets::tar_config_set(script = file.path(basename(folder), "_targets.R"),
                          store = file.path(basename(folder), "_targets"))
  expect_identical(make_pipeline(), all_blocks())
  in_one_process <- lapply(pipeline_blocks(), project_code(file.path(folder, "R"))$predict_block,
                           model = targets::tar_read(prediction_model))
  expect_identical(pipeline_prediction(), in_one_process)
  expect_true(file.exists(file.path(folder, "_targets.lock")))
})

test_that("a store that cannot be written gives the system's words, and the run after it completes", {
  local_pipeline(points = 6000, block_bytes = 2^21)
  make_pipeline()
  set_pipeline_input(".", "point_count", 7000)
  make_writable <- local_read_only_folder("_targets")
  expect_error(make_pipeline(), "Read-only file system: '_targets/meta/meta'")
  expect_error(pipeline_prediction(), "prediction is not up to date with the pipeline's inputs")
  make_writable()
  expect_identical(make_pipeline(), all_blocks())
  expect_identical(pipeline_prediction(), prediction_in_one_process())
})

test_that("a disk that fills up at any point of a run gives the system's words, and the run after space is freed completes, identical", {
  local_pipeline(points = 20000, block_bytes = 2^20)
  make_pipeline()
  expected <- pipeline_prediction()
  files <- list.files("_targets", recursive = TRUE, full.names = TRUE)
  block_files <- is_block_name(basename(files))
  # Room for nearly nothing: the points or the model do not fit. Room for
  # the model, the points and half the blocks: the blocks that do not fit
  # fail, and the run ends writing its records.
  cases <- list(
    list(label = "from the start", kilobytes = 8,
         error = "bytes written reached '_targets/scratch/prediction_(points|model)': No space left on device"),
    list(label = "during the blocks",
         kilobytes = round((sum(file.size(files[!block_files])) + sum(file.size(files[block_files])) / 2) / 1024),
         error = "No space left on device: '_targets/meta/")
  )
  for (case in cases) {
    targets::tar_destroy(ask = FALSE)
    dir.create("_targets")
    free_space <- local_small_disk("_targets", kilobytes = case$kilobytes)
    expect_error(make_pipeline(), case$error, label = case$label)
    expect_error(pipeline_prediction(), "prediction is not up to date with the pipeline's inputs", label = case$label)
    free_space()
    expect_gt(length(make_pipeline()), 0)
    expect_identical(pipeline_prediction(), expected, label = case$label)
  }
})

test_that("a value that a full device does not take whole fails with the system's words; one that it takes reads back", {
  skip_if_not(file.exists("/dev/full"), "this system has no /dev/full")
  write_whole_rds <- pipeline_code()$write_whole_rds
  # Within R's buffer for a file, a few times its size, and far beyond it.
  for (doubles in c(1, 2000, 1e6)) {
    expect_error(write_whole_rds(rep(1, doubles), "/dev/full"), paste0(
      "^only 0 of the [0-9]+ bytes written reached '/dev/full': No space left on device; is its file system full[?]$"
    ), label = sprintf("%.0f doubles", doubles))
    path <- withr::local_tempfile()
    write_whole_rds(list(a = 1:3, b = rep(2, doubles)), path)
    expect_identical(readRDS(path), list(a = 1:3, b = rep(2, doubles)))
  }
})

test_that("one block that always fails leaves the others computed and kept, and reading names it", {
  local_pipeline(points = 6000, block_bytes = 2^21)
  make_pipeline()
  expected <- pipeline_prediction()
  marker <- fail_block(4)
  expect_identical(make_pipeline(), setdiff(all_blocks(), 4L))
  expect_error(pipeline_prediction(), paste0("^read_blocks\\(\\): 1 of the blocks of prediction failed in the last ",
                                             "run: block 4 \\(prediction_[0-9a-f]+\\): no prediction here$"))
  unlink(marker)
  expect_identical(make_pipeline(), 4L)
  expect_identical(pipeline_prediction(), expected)
})

test_that("a block whose function gives no prediction, or one short of a point, fails naming it, and is never read", {
  local_pipeline(points = 6000, block_bytes = 2^21)
  make_pipeline()
  expected <- pipeline_prediction()
  first_point <- deparse(pipeline_blocks()[[4]][[1]], control = "hexNumeric")
  wrong_predictions <- list(`no prediction` = "NULL", `a mean short of a point` = "{ p$mean <- p$mean[-1]; p }")
  for (wrong in names(wrong_predictions)) {
    add_pipeline_code("wrong", c(
      "predict_block_before_wrong <- predict_block",
      "predict_block <- function(points, model) {",
      "  p <- predict_block_before_wrong(points, model)",
      sprintf("  if (identical(points[[1]], %s)) %s else p", first_point, wrong_predictions[[wrong]]),
      "}"))
    expect_identical(make_pipeline(), setdiff(all_blocks(), 4L), label = wrong)
    expect_error(pipeline_prediction(), paste0(
      "block 4 \\(prediction_[0-9a-f]+\\): this block's prediction is not a mean and a standard deviation for ",
      "each of its [0-9]+ points$"), label = wrong)
  }
  unlink("R/zz-wrong.R")
  expect_identical(make_pipeline(), all_blocks())
  expect_identical(pipeline_prediction(), expected)
})

test_that("a block that failed, and is no block of the pipeline's new inputs, is not said to fail them, and leaves their complete store readable", {
  local_pipeline(points = 6000, block_bytes = 2^21)
  make_pipeline()
  fail_block(4)
  expect_identical(make_pipeline(), setdiff(all_blocks(), 4L))
  set_pipeline_input(".", "point_count", 6500)
  expect_error(pipeline_prediction(), "^read_blocks\\(\\): prediction is not up to date with the pipeline's inputs")
  expect_identical(make_pipeline(), all_blocks())
  expect_identical(pipeline_prediction(), prediction_in_one_process())
})

test_that("runs started, and the store destroyed, while one runs are refused before they touch the store, and the first completes, its records kept", {
  local_pipeline(points = 6000, block_bytes = 2^21)
  first <- held_run_in_background()
  for (again in 1:3) {
    expect_error(targets::tar_make(reporter = "silent"), "another tar_make() of this pipeline is running", fixed = TRUE)
  }
  for (destroy in c("all", "cloud")) {
    expect_error(targets::tar_destroy(destroy = destroy, ask = FALSE), "the store is in use: a tar_make() of this pipeline is running", fixed = TRUE)
  }
  # How far the run is, as the article shows a user to follow it: the four
  # targets before the blocks' branches, which the run holds.
  progress <- targets::tar_progress_summary()
  expect_identical(progress$errored, 0L)
  expect_identical(progress$completed, 4L)
  file.create(first$release)
  first$session$wait()
  expect_identical(first$session$get_exit_status(), 0L)
  expect_identical(computed_blocks(), all_blocks())
  expect_identical(make_pipeline(), integer())
  expect_identical(pipeline_prediction(), prediction_in_one_process())
  targets::tar_destroy(ask = FALSE)
  expect_false(dir.exists("_targets"))
})

test_that("a run started during a read waits for it, and a read during a run is refused: no read mixes two runs", {
  local_pipeline(points = 6000, block_bytes = 2^21)
  make_pipeline()
  old <- pipeline_prediction()
  # A read held between its check of the store and its reads of the blocks,
  # until the test lets it go on.
  started <- file.path(getwd(), "read-started")
  release <- file.path(getwd(), "read-released")
  read <- callr::r_bg(function(code, started, release) {
    trace("tar_read_raw", where = asNamespace("targets"), print = FALSE, tracer = bquote({
      file.create(.(started))
      while (!file.exists(.(release))) Sys.sleep(0.05)
    }))
    code$read_blocks("prediction")
  }, args = list(code = pipeline_code(), started = started, release = release), wd = getwd())
  withr::defer(read$kill())
  while (!file.exists(started) && read$is_alive()) Sys.sleep(0.05)
  expect_error(targets::tar_destroy(ask = FALSE), "the store is in use: a tar_make() of this pipeline is running, or a read_blocks() reads it", fixed = TRUE)
  # A run that computes every block anew, as a new build's does.
  double_block_sd()
  run <- callr::r_bg(function() targets::tar_make(reporter = "silent"), wd = getwd(), stderr = "2>&1")
  withr::defer(run$kill())
  waiting <- ""
  while (!grepl("waiting for the reads of this store", waiting) && run$is_alive()) {
    run$poll_io(1000)
    waiting <- paste0(waiting, run$read_output())
  }
  expect_match(waiting, "waiting for the reads of this store that hold .*_targets.lock to end")
  file.create(release)
  read$wait(120000)
  expect_identical(read$get_result(), old)
  run$wait(300000)
  expect_identical(run$get_exit_status(), 0L)
  expect_identical(pipeline_prediction(), prediction_in_one_process())

  held <- held_run_in_background()
  expect_error(pipeline_prediction(), "read_blocks(): a tar_make() of this pipeline is running", fixed = TRUE)
  file.create(held$release)
  held$session$wait()
  expect_identical(pipeline_prediction(), prediction_in_one_process())

  # A session that ran the pipeline itself (tar_make(callr_function =
  # NULL)) holds the run's lock until it ends, and reads all the same.
  own_run <- filelock::lock(file.path(getwd(), "_targets.lock"))
  expect_identical(pipeline_prediction(), prediction_in_one_process())
  filelock::unlock(own_run)
})

test_that("a session killed outright leaves its run going, holding the lock, until the article's recipe ends it", {
  folder <- local_pipeline(points = 6000, block_bytes = 2^21)
  run <- held_run_in_background()
  run$session$kill()
  expect_error(make_pipeline(), "another tar_make() of this pipeline is running", fixed = TRUE)
  # The article's recipe, in the pipeline's folder: end the run's process.
  pid <- as.integer(targets::tar_process(names = "pid")$value)
  tools::pskill(pid)
  while (tools::pskill(pid, 0)) Sys.sleep(0.05)
  # The workers end once their blocks do.
  file.create(run$release)
  expect_no_worker_left(folder)
  expect_identical(make_pipeline(), all_blocks())
  expect_identical(pipeline_prediction(), prediction_in_one_process())
})

test_that("random numbers drawn in a block are the same on 1, 2 and 3 workers, after a lost worker, and in one process", {
  local_pipeline(points = 6000, block_bytes = 2^21, workers = "workers <- function() NULL")
  add_pipeline_code("draws", c(
    "predict_block_without_draws <- predict_block",
    "predict_block <- function(points, model) c(predict_block_without_draws(points, model), draws = list(rnorm(3)))"))
  make_pipeline()
  in_one_process <- pipeline_prediction()
  for (workers in 1:3) {
    targets::tar_destroy(ask = FALSE)
    writeLines(local_workers(workers), "R/workers.R")
    make_pipeline()
    expect_identical(pipeline_prediction(), in_one_process, label = sprintf("%d workers", workers))
  }
  killed <- kill_worker_in_block(3)
  targets::tar_destroy(ask = FALSE)
  make_pipeline()
  expect_true(file.exists(killed))
  expect_identical(pipeline_prediction(), in_one_process, label = "after a lost worker")
})

test_that("a killed worker's block is computed again in the same run, and the run completes", {
  local_pipeline(points = 6000, block_bytes = 2^21)
  make_pipeline()
  expected <- pipeline_prediction()
  killed <- kill_worker_in_block(4)
  targets::tar_destroy(ask = FALSE)
  expect_identical(make_pipeline(), all_blocks())
  expect_true(file.exists(killed))
  expect_identical(pipeline_prediction(), expected)
})

test_that("a block that kills its worker every time fails, named, and the run computes every other block", {
  local_pipeline(points = 6000, block_bytes = 2^21)
  make_pipeline()
  expected <- pipeline_prediction()
  first_point <- deparse(pipeline_blocks()[[4]][[1]], control = "hexNumeric")
  add_pipeline_code("killing", c(
    "predict_block_before_killing <- predict_block",
    "predict_block <- function(points, model) {",
    sprintf("  if (identical(points[[1]], %s)) tools::pskill(Sys.getpid(), tools::SIGKILL)", first_point),
    "  predict_block_before_killing(points, model)",
    "}"))
  expect_identical(make_pipeline(), setdiff(all_blocks(), 4L))
  expect_error(pipeline_prediction(), paste(
    "read_blocks\\(\\): 1 of the blocks of prediction failed in the last run: block 4 \\(prediction_[0-9a-f]+\\):",
    "this block's worker ended 5 times in a row while computing it \\(killed, or out of memory\\?\\): the block",
    "fails, and the other blocks go on"))
  unlink("R/zz-killing.R")
  expect_identical(make_pipeline(), all_blocks())
  expect_identical(pipeline_prediction(), expected)
})

test_that("a slow worker holds only its own block: the others are computed and kept while it computes", {
  local_pipeline(points = 6000, block_bytes = 2^21)
  make_pipeline()
  expected <- pipeline_prediction()
  # Block 3 waits, for up to five minutes, until the test lets it go on.
  released <- file.path(getwd(), "slow-block-released")
  add_pipeline_code("slow-block", c(
    "predict_block_before_waiting <- predict_block",
    "predict_block <- function(points, model) {",
    sprintf("  if (identical(points[[1]], %s)) {", deparse(pipeline_blocks()[[3]][[1]], control = "hexNumeric")),
    sprintf("    deadline <- Sys.time() + 300; while (!file.exists(%s) && Sys.time() < deadline) Sys.sleep(0.1)",
            deparse(released)),
    "  }",
    "  predict_block_before_waiting(points, model)",
    "}"))
  blocks <- length(all_blocks())
  targets::tar_destroy(ask = FALSE)
  run <- callr::r_bg(function(folder) {
    setwd(folder)
    targets::tar_make(reporter = "silent")
  }, args = list(folder = getwd()))
  withr::defer(run$kill())
  completed_branches <- function() {
    progress <- tryCatch(targets::tar_progress(), error = function(e) NULL)
    sum(is_block_name(progress$name) & progress$progress == "completed")
  }
  deadline <- Sys.time() + 300
  while (completed_branches() < blocks - 1 && run$is_alive() && Sys.time() < deadline) Sys.sleep(0.1)
  expect_identical(completed_branches(), blocks - 1L)
  expect_true(run$is_alive())
  file.create(released)
  run$wait(300000)
  expect_identical(run$get_exit_status(), 0L)
  expect_identical(computed_blocks(), all_blocks())
  expect_identical(pipeline_prediction(), expected)
})

test_that("Ctrl-C during a run, then the same run again in that session, completes without a hang", {
  local_pipeline(points = 6000, block_bytes = 2^21)
  make_pipeline()
  expected <- pipeline_prediction()
  targets::tar_destroy(ask = FALSE)
  started <- file.path(getwd(), "first-block-started")
  add_slow_blocks(started)
  session <- processx::process$new(r_that_takes_ctrl_c(), c("--vanilla", "--slave", "-e", paste(
    "first <- tryCatch(targets::tar_make(reporter = 'silent'), interrupt = function(i) 'interrupted');",
    "cat('first:', format(first), '\\n');",
    "targets::tar_make(reporter = 'silent');",
    "cat('second: done\\n')")), stdout = "|", stderr = "2>&1", wd = getwd())
  withr::defer(session$kill())
  while (!file.exists(started) && session$is_alive()) Sys.sleep(0.05)
  session$signal(tools::SIGINT)
  session$wait(120000)
  output <- session$read_all_output()
  expect_identical(session$get_exit_status(), 0L)
  expect_match(output, "first: interrupted.*second: done")
  expect_identical(pipeline_prediction(), expected)
})
