# The prediction article's targets pipeline, as the package installs it
# (system.file("sunspots-pipeline", package = "Quillmarsh")), copied into a
# folder of the calling test's own, which is the working folder until the
# test ends. Its inputs are set as a user sets them, in the lines of
# _targets.R that name them: `points` new points, in blocks whose largest
# matrices stay under `block_bytes`. R/workers.R holds `workers`, the code of
# a function workers() that returns the pipeline's crew controller.
local_pipeline <- function(points = 20000, block_bytes = 2^20, workers = local_workers(2), env = parent.frame()) {
  skip_if_no_engines()
  folder <- withr::local_tempdir("pipeline-", .local_envir = env)
  file.copy(system.file("sunspots-pipeline", package = "Quillmarsh"), folder, recursive = TRUE)
  folder <- file.path(folder, "sunspots-pipeline")
  set_pipeline_input(folder, "prediction_points", points)
  set_pipeline_input(folder, "block_bytes", block_bytes)
  writeLines(workers, file.path(folder, "R", "workers.R"))
  withr::local_dir(folder, .local_envir = env)
  withr::defer(expect_no_worker_left(), envir = env)
  folder
}

# Skips where the pipeline cannot run: on CRAN (it starts processes), after
# the first of make test's runs (it depends on no stack), and without the
# engines.
skip_if_no_engines <- function() {
  skip_on_cran()
  skip_if_daemons_tested()
  engines <- c("targets", "crew", "tidyselect", "withr", "callr", "ps")
  missing <- engines[!vapply(engines, requireNamespace, logical(1), quietly = TRUE)]
  if (length(missing) > 0) skip(paste("the pipeline engines are not installed:", paste(missing, collapse = ", ")))
}

# The code of workers() for crew's local controller with n workers.
local_workers <- function(n) {
  sprintf("workers <- function() crew::crew_controller_local(workers = %d, seconds_idle = 30)", n)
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
  branches <- progress$name[startsWith(progress$name, "prediction_") & progress$progress == "completed"]
  if (length(branches) == 0) return(integer())
  sort(unname(targets::tar_branch_index(branches)))
}

# The positions of all the blocks that the pipeline's points make, and of
# those holding the points at the positions given.
all_blocks <- function() seq_along(targets::tar_read(blocks))
blocks_holding <- function(points) {
  ends <- cumsum(lengths(targets::tar_read(blocks)))
  sort(unique(findInterval(points - 1, ends) + 1L))
}

# The blocks' predictions, only when every block is current.
pipeline_prediction <- function() read_blocks("prediction")

# The same prediction in this one process, block by block, with the
# pipeline's own functions: what every run must give, bit for bit.
prediction_in_one_process <- function() {
  code <- new.env(parent = asNamespace("Quillmarsh"))
  for (file in list.files("R", full.names = TRUE)) sys.source(file, code)
  model <- targets::tar_read(model)
  lapply(targets::tar_read(blocks), code$predict_block, model = model)
}

# crew's workers, and any process of the pipeline's run, are gone once it
# is over: none is left among this process's descendants.
expect_no_worker_left <- function() {
  deadline <- Sys.time() + 60
  while (length(pipeline_processes()) > 0 && Sys.time() < deadline) Sys.sleep(0.1)
  expect_identical(pipeline_processes(), character(), label = "processes of the pipeline left running")
}

pipeline_processes <- function() {
  children <- ps::ps_children(ps::ps_handle(), recursive = TRUE)
  commands <- vapply(children, function(child) {
    tryCatch(paste(ps::ps_cmdline(child), collapse = " "), error = function(e) "")
  }, "")
  commands[grepl("crew::crew_worker|targets::tar_make|callr", commands)]
}
