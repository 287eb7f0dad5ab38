# The target factory with models of the user's own, as a user writes them:
# a _targets.R of a few lines and a model file, run with tar_make().

# Two models beside the sunspot one: points in two dimensions under a
# product of squared-exponential kernels, one per coordinate; and scalar
# points under the sum of a long and a short squared-exponential kernel.
# Each is fitted with fixed hyperparameters, as its factor and weights.
own_models <- list(
  two_dimensions = c(
    "covariance <- function(a, b) {",
    "  Quillmarsh::rbf_kernel(a[, 1], b[, 1], 0.3, 2) * Quillmarsh::rbf_kernel(a[, 2], b[, 2], 0.5, 1)",
    "}",
    "fit_own_model <- function() {",
    "  x <- cbind(rep(seq(0, 1, length.out = 8), 8), rep(seq(0, 1, length.out = 8), each = 8))",
    "  y <- sin(4 * x[, 1]) + cos(3 * x[, 2])",
    "  R <- chol(covariance(x, x) + diag(0.01, nrow(x)))",
    "  list(x = x, R = R, weights = backsolve(R, backsolve(R, y, transpose = TRUE)))",
    "}",
    "points_to_predict <- function() cbind(seq(0, 1, length.out = 3000), seq(1, 0, length.out = 3000))",
    "own_block <- function(points, model) {",
    "  cross <- covariance(model$x, points)",
    "  v <- backsolve(model$R, cross, transpose = TRUE)",
    "  list(mean = drop(crossprod(cross, model$weights)), sd = sqrt(pmax(2 - colSums(v^2), 0)))",
    "}"),
  two_scales = c(
    "covariance <- function(a, b) {",
    "  Quillmarsh::rbf_kernel(a, b, 2, 1) + Quillmarsh::rbf_kernel(a, b, 0.2, 0.1)",
    "}",
    "fit_own_model <- function() {",
    "  x <- seq(0, 10, length.out = 50)",
    "  y <- sin(x) + 0.1 * sin(15 * x)",
    "  R <- chol(covariance(x, x) + diag(0.001, length(x)))",
    "  list(x = x, R = R, weights = backsolve(R, backsolve(R, y, transpose = TRUE)))",
    "}",
    "points_to_predict <- function() seq(-1, 11, length.out = 5000)",
    "own_block <- function(points, model) {",
    "  cross <- covariance(model$x, points)",
    "  v <- backsolve(model$R, cross, transpose = TRUE)",
    "  list(mean = drop(crossprod(cross, model$weights)), sd = sqrt(pmax(1.1 - colSums(v^2), 0)))",
    "}")
)

# A project of the factory in a folder of the test's own, which is the
# working folder until the test ends: `model_code` in R/model.R, and a
# _targets.R that predicts with it on two local workers, in blocks of 20 kB,
# in branches of `branch_seconds` (the factory's default: the few blocks of
# these small models in one branch).
local_own_project <- function(model_code, branch_seconds = 2.5, env = parent.frame()) {
  skip_if_no_engines()
  folder <- withr::local_tempdir("own-model-", .local_envir = env)
  dir.create(file.path(folder, "R"))
  writeLines(model_code, file.path(folder, "R", "model.R"))
  writeLines(c(
    "library(targets)",
    "library(quillmarshtargets)",
    "tar_source()",
    "store_guard <- guard_store()",
    "tar_option_set(controller = if (tar_active()) crew::crew_controller_local(workers = 2, seconds_idle = 30))",
    sprintf(paste("tar_gp_prediction(own, model = fit_own_model(), points = points_to_predict(), predict = own_block,",
                  "block_bytes = 20000, branch_seconds = %s)"), branch_seconds)
  ), file.path(folder, "_targets.R"))
  withr::local_dir(folder, .local_envir = env)
  withr::local_envvar(QUILLMARSH_PIPELINE = folder, .local_envir = env)
  if (!nzchar(Sys.getenv("TZ"))) withr::local_envvar(TZ = "UTC", .local_envir = env)
  withr::defer(expect_no_worker_left(folder), envir = env)
  folder
}

test_that("the factory predicts with a model of one's own, in two dimensions or of another covariance, as one process does", {
  for (case in names(own_models)) {
    local({
      local_own_project(own_models[[case]])
      suppressWarnings(targets::tar_make(reporter = "silent"))
      blocks <- pipeline_code()$blocks_of(targets::tar_read(own_branches))
      model <- targets::tar_read(own_model)
      code <- project_code()
      in_one_process <- lapply(blocks, code$own_block, model = code$fit_own_model())
      expect_gt(length(blocks), 5, label = case)
      expect_lt(length(targets::tar_read(own_branches)), length(blocks), label = case)
      expect_identical(do.call(rbind, lapply(blocks, as.matrix)), as.matrix(code$points_to_predict()), label = case)
      expect_identical(model[names(model) != "computed_with"], code$fit_own_model(), label = case)
      expect_identical(read_blocks("own"), in_one_process, label = case)
      # Run again, it computes nothing.
      suppressWarnings(targets::tar_make(reporter = "silent"))
      expect_identical(targets::tar_progress()$progress[targets::tar_progress()$name == "own_model"], "skipped",
                       label = case)
    })
  }
})

test_that("gp_blocks() cuts vectors and matrices into runs of whole points that keep under the size", {
  matrix_points <- matrix(as.numeric(1:20), ncol = 2)
  cases <- list(
    list(points = as.numeric(1:10), model = list(x = 1:5), bytes = 80, lengths = c(2L, 2L, 2L, 2L, 2L)),
    list(points = as.numeric(1:10), model = list(x = 1:3), bytes = 100, lengths = c(4L, 4L, 2L)),
    list(points = matrix_points, model = list(x = matrix(0, 2, 2)), bytes = 64, lengths = c(4L, 4L, 2L)),
    # A block smaller than one point's cross-covariance holds one point.
    list(points = as.numeric(1:3), model = list(x = 1:100), bytes = 8, lengths = c(1L, 1L, 1L))
  )
  for (case in cases) {
    blocks <- gp_blocks(case$points, case$model, case$bytes)
    expect_identical(vapply(blocks, NROW, 1L), case$lengths)
    joined <- if (is.matrix(case$points)) do.call(rbind, blocks) else unlist(blocks)
    expect_identical(joined, case$points)
  }
  expect_error(gp_blocks(1:3, list(x = 1), 0), "`block_bytes` must be one positive number", fixed = TRUE)
})

test_that("use_gp_prediction() writes the three files, and over none that is there", {
  skip_if_not_installed("Quillmarsh")
  folder <- withr::local_tempdir("project-")
  written <- use_gp_prediction(folder, workers = "slurm")
  expect_setequal(list.files(folder, recursive = TRUE), c("_targets.R", "R/model.R", "R/workers.R"))
  expect_identical(readLines(file.path(folder, "R", "workers.R")),
                   readLines(system.file("templates", "workers-slurm.R", package = "quillmarshtargets")))
  expect_identical(readLines(file.path(folder, "R", "model.R")),
                   readLines(system.file("sunspots", "sunspots.R", package = "Quillmarsh")))
  writeLines("own <- 1", file.path(folder, "R", "model.R"))
  expect_error(use_gp_prediction(folder), sprintf("writes no file over one that is there: %s",
                                                  paste(written, collapse = ", ")), fixed = TRUE)
  expect_identical(readLines(file.path(folder, "R", "model.R")), "own <- 1")
  use_gp_prediction(folder, overwrite = TRUE)
  expect_identical(readLines(file.path(folder, "R", "workers.R")),
                   readLines(system.file("templates", "workers-local.R", package = "quillmarshtargets")))
})

test_that("branches of several blocks give what branches of one give, random draws too, and name a failing block", {
  draws <- c("own_block_without_draws <- own_block",
             "own_block <- function(points, model) c(own_block_without_draws(points, model), draws = list(rnorm(2)))")
  by_branch_seconds <- lapply(c(one_block = 0, several_blocks = 1e6), function(branch_seconds) {
    local({
      local_own_project(c(own_models$two_scales, draws), branch_seconds = branch_seconds)
      suppressWarnings(targets::tar_make(reporter = "silent"))
      list(branches = length(targets::tar_read(own_branches)), blocks = read_blocks("own"))
    })
  })
  expect_identical(by_branch_seconds$one_block$branches, length(by_branch_seconds$one_block$blocks))
  expect_lt(by_branch_seconds$several_blocks$branches, by_branch_seconds$one_block$branches)
  expect_identical(by_branch_seconds$several_blocks$blocks, by_branch_seconds$one_block$blocks)

  # The third block fails: of the 100 blocks, the first branches hold two
  # each (a 64th of the blocks from their own on).
  local_own_project(c(own_models$two_scales, "own_block_whole <- own_block", sprintf(
    "own_block <- function(points, model) if (identical(points[[1]], %s)) NULL else own_block_whole(points, model)",
    deparse(seq(-1, 11, length.out = 5000)[101], control = "hexNumeric"))), branch_seconds = 1e6)
  suppressWarnings(targets::tar_make(reporter = "silent"))
  expect_error(read_blocks("own"), paste0(
    "^read_blocks\\(\\): 2 of the blocks of own failed in the last run: blocks 3 to 4 \\(own_[0-9a-f]+\\): ",
    "block 3: this block's prediction is not a mean and a standard deviation for each of its 50 points$"))
})
