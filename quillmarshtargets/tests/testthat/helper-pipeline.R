# A project of the target factory, as use_gp_prediction() writes it, in a
# folder of the calling test's own, which is the working folder until the
# test ends. Its inputs are set as a user sets them, in the lines of
# _targets.R that name them: `points` new points, in blocks whose largest
# matrices stay under `block_bytes`, in branches of `branch_seconds` (by
# default a block a branch, so that a test's block is its branch). R/workers.R
# holds `workers`, the code of a function workers() that returns the
# pipeline's crew controller.
local_pipeline <- function(points = 20000, block_bytes = 2^20, branch_seconds = 0, workers = local_workers(2),
                           env = parent.frame()) {
  skip_if_no_engines()
  folder <- withr::local_tempdir("pipeline-", .local_envir = env)
  use_gp_prediction(folder)
  set_pipeline_input(folder, "point_count", points)
  set_pipeline_input(folder, "block_bytes", block_bytes)
  set_pipeline_input(folder, "branch_seconds", branch_seconds)
  writeLines(workers, file.path(folder, "R", "workers.R"))
  withr::local_dir(folder, .local_envir = env)
  # Every process that the pipeline starts inherits it, orphaned or not.
  withr::local_envvar(QUILLMARSH_PIPELINE = folder, .local_envir = env)
  # Without a time zone, R asks timedatectl for one, which complains where
  # systemd does not run, as in a container.
  if (!nzchar(Sys.getenv("TZ"))) withr::local_envvar(TZ = "UTC", .local_envir = env)
  withr::defer(expect_no_worker_left(folder), envir = env)
  folder
}

# Skips where the pipeline cannot run: on CRAN (it starts processes), after
# the first of make test's runs (it depends on no stack), and without
# Quillmarsh, whose sunspot model it predicts with, or its engines, targets
# and crew, its lock, filelock, and RhpcBLASctl, which puts its BLAS on one
# thread. What else the tests use comes with them:
# callr with targets; processx, ps, R6 and tidyselect with crew; withr with
# testthat.
skip_if_no_engines <- function() {
  skip_on_cran()
  skip_if_daemons_tested()
  skip_if_not_installed("Quillmarsh")
  skip_without_engines(c("targets", "crew", "filelock", "RhpcBLASctl"))
}

# Skips, with the reason that the runs without the engines allow, where any
# of `engines` is not installed.
skip_without_engines <- function(engines) {
  missing <- engines[!vapply(engines, requireNamespace, logical(1), quietly = TRUE)]
  if (length(missing) > 0) skip(paste("the pipeline engines are not installed:", paste(missing, collapse = ", ")))
}

# The code of workers() for crew's local controller with n workers, launched
# and started as the pipeline's own R/workers.R launches and starts them.
local_workers <- function(n) {
  sprintf(paste("workers <- function() launch_at_start(limit_task_time(crew::crew_controller_local(workers = %d,",
                "seconds_idle = 30, r_arguments = worker_r_arguments(block_bytes))))"), n)
}

# Sets the value of one of the inputs that _targets.R names on a line of
# its own ("name <- value").
set_pipeline_input <- function(folder, name, value) {
  script <- file.path(folder, "_targets.R")
  lines <- readLines(script)
  at <- grep(sprintf("^%s <- ", name), lines)
  stopifnot(length(at) == 1)
  lines[[at]] <- sprintf("%s <- %s", name, deparse(value))
  writeLines(lines, script)
}

# Adds R code to the pipeline's own (R/), as a user adds a file there; a
# definition in it replaces the pipeline's own of that name.
add_pipeline_code <- function(name, code) {
  writeLines(code, file.path("R", paste0("zz-", name, ".R")))
}

# Changes the body of the block function (it doubles each standard
# deviation), which makes every block out of date.
double_block_sd <- function() {
  add_pipeline_code("block", c(
    "predict_block_before_doubling <- predict_block",
    "predict_block <- function(points, model) {",
    "  prediction <- predict_block_before_doubling(points, model)",
    "  prediction$sd <- 2 * prediction$sd",
    "  prediction",
    "}"))
}

# tar_make() in the pipeline's folder, as a user runs it; its warnings (a
# block that failed) are the test's to look at through the store. Returns the
# blocks (their positions) whose prediction the run computed.
make_pipeline <- function() {
  suppressWarnings(targets::tar_make(reporter = "silent"))
  computed_blocks()
}

# The positions of the blocks whose prediction the last run computed.
computed_blocks <- function() {
  progress <- targets::tar_progress()
  branches <- progress$name[is_block_name(progress$name) & progress$progress == "completed"]
  if (length(branches) == 0) return(integer())
  sort(unname(targets::tar_branch_index(branches)))
}

# Whether `name` is the name of one of the blocks' branches, rather than of
# the prediction's other targets (prediction_model, ...).
is_block_name <- function(name) grepl("^prediction_[0-9a-f]{8,}$", name)

# The positions of all the blocks that the pipeline's points make, and of
# those holding the points at the positions given.
all_blocks <- function() seq_along(pipeline_blocks())
blocks_holding <- function(points) {
  ends <- cumsum(lengths(pipeline_blocks()))
  sort(unique(findInterval(points - 1, ends) + 1L))
}

# The points of the pipeline's blocks, in order.
pipeline_blocks <- function() pipeline_code()$blocks_of(targets::tar_read(prediction_branches))

# The package's own functions, its internal ones among them.
pipeline_code <- function() asNamespace("quillmarshtargets")

# The functions of the project's code in `folder` (its R/, which
# tar_source() reads), as a run defines them, with Quillmarsh's own.
project_code <- function(folder = "R") {
  code <- new.env(parent = asNamespace("Quillmarsh"))
  for (file in list.files(folder, full.names = TRUE)) sys.source(file, code)
  code
}

# The blocks' predictions, only when every block is current.
pipeline_prediction <- function() pipeline_code()$read_blocks("prediction")

# The same prediction in this one process, block by block, with the test's
# pipeline's own functions: what every run must give, bit for bit.
prediction_in_one_process <- function() {
  model <- targets::tar_read(prediction_model)
  lapply(pipeline_blocks(), project_code()$predict_block, model = model)
}

# crew's workers, and any process of the pipeline's run, are gone once it
# is over: none is left on the machine with the test's pipeline folder in
# its environment (the test itself and its own processes aside).
expect_no_worker_left <- function(folder) {
  deadline <- Sys.time() + 60
  while (length(pipeline_processes(folder)) > 0 && Sys.time() < deadline) Sys.sleep(0.1)
  expect_identical(pipeline_processes(folder), character(), label = "processes of the pipeline left running")
}

pipeline_processes <- function(folder) {
  processes <- ps::ps()
  of_pipeline <- vapply(processes$ps_handle, function(process) {
    tryCatch(identical(ps::ps_environ(process)[["QUILLMARSH_PIPELINE"]], folder), error = function(e) FALSE)
  }, logical(1))
  commands <- vapply(processes$ps_handle[of_pipeline], function(process) {
    tryCatch(paste(ps::ps_cmdline(process), collapse = " "), error = function(e) "")
  }, "")
  commands[grepl("crew::crew_worker|callr", commands)]
}

# A copy of the installed package `package` in a library of the test's own,
# ahead of the others until the test ends, changed by `change(copy)`: as a
# new build of it, installed.
local_changed_package <- function(package, change, env = parent.frame()) {
  library <- withr::local_tempdir("library-", .local_envir = env)
  file.copy(system.file(package = package), library, recursive = TRUE)
  change(file.path(library, package))
  withr::local_libpaths(library, action = "prefix", .local_envir = env)
}

# A copy of the BLAS that R loaded, found first by the R processes started
# until the test ends, as another BLAS installed for R.
local_changed_blas <- function(env = parent.frame()) {
  folder <- withr::local_tempdir("blas-", .local_envir = env)
  copy <- file.path(folder, "libblas.so.3")
  file.copy(extSoftVersion()[["BLAS"]], copy)
  append_byte(copy)
  withr::local_envvar(R_LD_LIBRARY_PATH = paste(folder, Sys.getenv("R_LD_LIBRARY_PATH"), sep = ":"),
                      .local_envir = env)
}

# Debian's OpenBLAS (the folder that make test's setup unpacked it into,
# QUILLMARSH_OPENBLAS) as the BLAS of the R processes started until the test
# ends, on `threads` threads (OPENBLAS_NUM_THREADS).
local_openblas <- function(threads, env = parent.frame()) {
  openblas <- Sys.getenv("QUILLMARSH_OPENBLAS")
  if (!nzchar(openblas)) skip("OpenBLAS is not at hand: make test's setup unpacks Debian's")
  withr::local_envvar(R_LD_LIBRARY_PATH = paste(openblas, Sys.getenv("R_LD_LIBRARY_PATH"), sep = ":"),
                      OPENBLAS_NUM_THREADS = threads, .local_envir = env)
}

# One byte more at the end of each file, which neither a shared library nor
# R's lazy-load database reads: files of other content that work the same.
append_byte <- function(files) {
  for (file in files) {
    connection <- file(file, "ab")
    writeBin(as.raw(0), connection)
    close(connection)
  }
}

# The data set `name` of the copy of the datasets package at `copy`, changed
# by `change`.
change_data_set <- function(copy, name, change) {
  database <- file.path(copy, "data", "Rdata")
  data <- new.env()
  lazyLoad(database, envir = data)
  data <- as.list(data)
  data[[name]] <- change(data[[name]])
  tools:::makeLazyLoadDB(list2env(data), database)
}

# Mounts at `folder` what `mount_arguments` name, skipping the test with
# `cannot` where that fails, until the function returned is called or the
# test ends; that function unmounts it.
local_mount <- function(folder, mount_arguments, cannot, env) {
  if (!is_root()) skip("mounting a file system needs root")
  mounted <- system2("mount", c(mount_arguments, folder)) == 0
  if (!mounted) skip(cannot)
  unmount <- function() {
    if (mounted) mounted <<- system2("umount", folder) != 0
  }
  withr::defer(unmount(), envir = env)
  unmount
}

# Makes `folder` read-only for every user, root too, as a read-only mount
# of it does, until the function returned is called or the test ends.
local_read_only_folder <- function(folder, env = parent.frame()) {
  folder <- normalizePath(folder)
  make_writable <- local_mount(folder, c("--bind", folder), "a bind mount cannot be made here", env)
  expect_identical(system2("mount", c("-o", "remount,ro,bind", folder)), 0L)
  make_writable
}

# Puts a file system of `kilobytes` in memory at `folder`, an empty folder,
# as a small disk, until the function returned is called or the test ends.
# That function frees the space as a user would: it moves what the small
# disk holds to the folder on the disk around it.
local_small_disk <- function(folder, kilobytes, env = parent.frame()) {
  folder <- normalizePath(folder)
  unmount <- local_mount(folder, c("-t", "tmpfs", "-o", sprintf("size=%dk", kilobytes), "tmpfs"),
                         "a file system in memory (tmpfs) cannot be mounted here", env)
  function() {
    held <- withr::local_tempdir("small-disk-")
    file.copy(list.files(folder, full.names = TRUE, all.files = TRUE, no.. = TRUE), held, recursive = TRUE,
              copy.date = TRUE)
    unmount()
    file.copy(list.files(held, full.names = TRUE, all.files = TRUE, no.. = TRUE), folder, recursive = TRUE,
              copy.date = TRUE)
  }
}

# Makes the block at `position` fail with "no prediction here" for as long
# as the file returned, a marker that holds its first point, exists.
fail_block <- function(position) {
  marker <- file.path(getwd(), "failing-block")
  saveRDS(pipeline_blocks()[[position]][[1]], marker)
  add_pipeline_code("failing", c(
    "predict_block_before_failing <- predict_block",
    "predict_block <- function(points, model) {",
    sprintf("  if (file.exists(%s) && identical(points[[1]], readRDS(%s))) stop(\"no prediction here\")",
            deparse(marker), deparse(marker)),
    "  predict_block_before_failing(points, model)",
    "}"))
  marker
}

# Makes each block take a second longer, and the first block to start
# create `started`: a run that is surely under way, as a test must know.
add_slow_blocks <- function(started) {
  add_pipeline_code("slow", c(
    "predict_block_before_slowing <- predict_block",
    "predict_block <- function(points, model) {",
    sprintf("  file.create(%s)", deparse(started)),
    "  Sys.sleep(1)",
    "  predict_block_before_slowing(points, model)",
    "}"))
}

# Makes each block create `started`, then wait until `release` exists: a
# run that is surely under way, and lasts until the test lets it go on.
hold_blocks <- function(started, release) {
  add_pipeline_code("held", c(
    "predict_block_before_holding <- predict_block",
    "predict_block <- function(points, model) {",
    sprintf("  file.create(%s)", deparse(started)),
    sprintf("  while (!file.exists(%s)) Sys.sleep(0.05)", deparse(release)),
    "  predict_block_before_holding(points, model)",
    "}"))
}

# tar_make() in an R session of its own, returned once its first block has
# started, with the file whose creation lets its blocks go on (`release`).
held_run_in_background <- function(env = parent.frame()) {
  started <- file.path(getwd(), "first-block-started")
  release <- file.path(getwd(), "blocks-released")
  hold_blocks(started, release)
  session <- callr::r_bg(function() targets::tar_make(reporter = "silent"), wd = getwd())
  withr::defer(session$kill(), envir = env)
  while (!file.exists(started) && session$is_alive()) Sys.sleep(0.05)
  list(session = session, release = release)
}

# Makes the first attempt at the block at `position` run `code`, lines of R
# that write the file `lingering` (its path, there too), then linger for up
# to five minutes and fail with `failure`; the attempts after it, which find
# the file, compute the block.
linger_in_block <- function(position, lingering, code, failure) {
  first_point <- pipeline_blocks()[[position]][[1]]
  add_pipeline_code("lingering", c(
    "predict_block_before_lingering <- predict_block",
    "predict_block <- function(points, model) {",
    sprintf("  lingering <- %s", deparse(lingering)),
    sprintf("  if (identical(points[[1]], %s) && !file.exists(lingering)) {",
            deparse(first_point, control = "hexNumeric")),
    paste0("    ", code),
    "    Sys.sleep(300)",
    sprintf("    stop(%s)", deparse(failure)),
    "  }",
    "  predict_block_before_lingering(points, model)",
    "}"))
}

# The worker that first computes the block at `position` is killed while
# it does; the block's next attempt computes it. Returns the file that
# records the kill, once done.
kill_worker_in_block <- function(position, env = parent.frame()) {
  lingering <- tempfile("lingering-worker-", tmpdir = getwd())
  killed <- file.path(getwd(), "worker-killed")
  linger_in_block(position, lingering, "writeLines(as.character(Sys.getpid()), lingering)",
                  "the worker computing this block was not killed")
  killer <- callr::r_bg(function(lingering, killed) {
    while (!file.exists(lingering) || length(readLines(lingering)) == 0) Sys.sleep(0.05)
    tools::pskill(as.integer(readLines(lingering)), tools::SIGKILL)
    file.create(killed)
  }, args = list(lingering = lingering, killed = killed))
  withr::defer(killer$kill(), envir = env)
  killed
}

# The pipeline's workers have a time limit of `seconds` for each block.
# The worker that first computes block 3 stops itself (SIGSTOP), as a
# worker whose node is cut off falls silent: the run must stop at the
# limit, naming the block, and the next run compute what that run did not,
# identical. Let go on after the run, the worker ends its block at once, as
# a real block ends in time, and then itself: crew's cancel, sent while it
# was stopped, reaches it only if mirai's dispatcher sent it on before the
# run ended, and a worker ends only between tasks once its session is gone.
expect_run_stopped_at_limit <- function(seconds) {
  make_pipeline()
  expected <- pipeline_prediction()
  branches <- targets::tar_branch_names(prediction, all_blocks())
  stopped <- tempfile("stopped-worker-", tmpdir = getwd())
  linger_in_block(3, stopped, c("writeLines(as.character(Sys.getpid()), lingering)",
                                "tools::pskill(Sys.getpid(), tools::SIGSTOP)",
                                "stop(\"let go on after its run stopped\")"),
                  "the worker computing this block was not stopped")
  targets::tar_destroy(ask = FALSE)
  expect_error(make_pipeline(), sprintf("target %s error: ran for longer than its limit of %d seconds", branches[[3]],
                                        seconds), fixed = TRUE)
  tools::pskill(as.integer(readLines(stopped)), tools::SIGCONT)
  # The run that stopped wrote no metadata for the blocks as a whole, only
  # for those it completed.
  progress <- targets::tar_progress()
  computed_first <- which(branches %in% progress$name[progress$progress == "completed"])
  expect_false(3L %in% computed_first)
  expect_identical(make_pipeline(), setdiff(all_blocks(), computed_first))
  expect_identical(pipeline_prediction(), expected)
}

# The article's Slurm workers, two at a time on the test cluster's two CPUs
# (of each node) unless said, with the limits given.
slurm_workers <- function(minutes = 30, memory_gigabytes = 1, jobs = 2, seconds_per_branch = 600,
                          seconds_to_start = 600) {
  skip_without_engines("crew.cluster")
  c(readLines(system.file("templates", "workers-slurm.R", package = "quillmarshtargets")),
    "article_workers <- workers",
    sprintf(paste("workers <- function() article_workers(jobs = %d, minutes = %s, memory_gigabytes = %s,",
                  "seconds_per_branch = %s, seconds_to_start = %s)"),
            jobs, minutes, memory_gigabytes, seconds_per_branch, seconds_to_start))
}

# The ways a Slurm job is lost: the workers' code, what ends the job
# (act(job id) once its block lingers, or Slurm itself), the memory the
# lingering block holds, and Slurm's words in the job's log.
slurm_job_losses <- function() {
  list(
    list(fault = "cancelled", workers = slurm_workers(), act = cancel_slurm_job, hog_bytes = 0,
         words = "CANCELLED AT"),
    list(fault = "over its time limit", workers = slurm_workers(minutes = 1),
         act = function(job) NULL, hog_bytes = 0, words = "DUE TO TIME LIMIT"),
    list(fault = "over its memory limit", workers = slurm_workers(memory_gigabytes = 0.3),
         act = function(job) NULL, hog_bytes = 2^30, words = "exceeded memory limit")
  )
}

# scancel, until squeue no longer lists the job: on a busy machine,
# slurmctld may not answer scancel in time.
cancel_slurm_job <- function(job) {
  for (attempt in 1:30) {
    system2("scancel", job)
    listed <- suppressWarnings(system2("squeue", c("-h", "-j", job), stdout = TRUE, stderr = FALSE))
    if (length(listed) == 0) return(invisible())
    Sys.sleep(1)
  }
  stop("scancel did not end Slurm job ", job)
}

# The Slurm job that first computes the block at `position` holds
# `hog_bytes` of memory and lingers, for up to five minutes, then fails;
# act(job id) is called once it lingers. Returns log(), the path of that
# job's Slurm log, and acted(), TRUE once act() has run.
lose_slurm_job_in_block <- function(position, act, hog_bytes, env = parent.frame()) {
  lingering <- tempfile("lingering-job-", tmpdir = getwd())
  linger_in_block(position, lingering, c(
    "writeLines(Sys.getenv(c('SLURM_JOB_ID', 'SLURM_ARRAY_JOB_ID', 'SLURM_ARRAY_TASK_ID')), lingering)",
    sprintf("hog <- rep(1, %s)", hog_bytes / 8)
  ), "the job computing this block was not lost")
  # act() goes to another process on its own, without the helpers around it.
  environment(act) <- globalenv()
  # The job by its array job's id and its task's (SLURM_JOB_ID of the
  # array's first task is the whole array's).
  actor <- callr::r_bg(function(lingering, act) {
    while (!file.exists(lingering) || length(readLines(lingering)) < 3) Sys.sleep(0.05)
    ids <- readLines(lingering)
    act(if (nzchar(ids[[3]])) paste0(ids[[2]], "_", ids[[3]]) else ids[[1]])
    TRUE
  }, args = list(lingering = lingering, act = act))
  withr::defer(actor$kill(), envir = env)
  list(
    log = function() {
      ids <- readLines(lingering)
      file.path("logs", sprintf("%s_%s.out", ids[[2]], ids[[3]]))
    },
    # TRUE once act() has run; its error, if it failed.
    acted = function() {
      actor$wait(60000)
      actor$get_result()
    }
  )
}
