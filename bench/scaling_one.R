# One job of bench/scaling.R, in a fresh process: the sunspot pipeline's
# blocks of POINTS new points (its own model, points and blocks, with the
# mean and standard deviation of each block), computed
#   one:           blocks FIRST to LAST in this process alone, once the file
#                  GO exists (this process writes OUTPUT.ready when it is
#                  ready to start), for the machine's own ceiling;
#   future_lapply: all of them on WORKERS PSOCK workers started beforehand;
#   future_mirai:  the same on WORKERS of mirai's daemons started beforehand,
#                  through future.mirai's plan;
#   pipeline:      all of them through the shipped pipeline, in a folder of
#                  its own, on WORKERS of crew's local workers: tar_make()
#                  and read_blocks() of a fresh store;
#   pipeline_block_a_branch: the same with a block a branch
#                  (branch_seconds = 0).
# Prints the seconds that the blocks took, then for future_lapply and
# future_mirai those of the model, the blocks and the workers' start before
# them, and for the pipeline those of tar_make() and read_blocks() apart;
# then, for all three, when the first block started and when the last
# worker to start began its first, in seconds from the path's start, and
# for the pipeline the number of its branches; saves
# the prediction to OUTPUT (not for `one`).
#   Rscript bench/scaling_one.R <one|future_lapply|future_mirai|pipeline|pipeline_block_a_branch> \
#     <workers> <points> <output.rds> \
#     [<first> <last> <go>]
args <- commandArgs(trailingOnly = TRUE)
path <- args[[1]]
worker_count <- as.integer(args[[2]])
points <- as.numeric(args[[3]])
output <- args[[4]]
library(Quillmarsh)
library(quillmarshtargets)
# set_pipeline_input() and local_workers(): the pipeline's inputs and
# workers set as the tests set them.
source("quillmarshtargets/tests/testthat/helper-pipeline.R")

# The sunspot model, its points and its blocks, as the short path has them.
code <- new.env(parent = asNamespace("Quillmarsh"))
for (file in c("sunspots.R", "blocks.R")) sys.source(system.file("sunspots", file, package = "Quillmarsh"), code)

# The code of a predict_block() that notes, in a file of its process's own
# in `folder`, when each block starts.
timed_predict_block <- function(folder) {
  sprintf('predict_block_untimed <- predict_block
predict_block <- function(points, model) {
  cat(format(as.numeric(Sys.time()), digits = 17), "\\n", file = file.path(%s, Sys.getpid()), append = TRUE)
  predict_block_untimed(points, model)
}', deparse(folder))
}

# When the first block started, and when the last worker to start began its
# first, in seconds after `since`.
blocks_started <- function(folder, since) {
  firsts <- vapply(list.files(folder, full.names = TRUE), function(file) min(scan(file, quiet = TRUE)), numeric(1))
  c(min(firsts), max(firsts)) - as.numeric(since)
}
timings <- paste0(output, ".timings")

in_pipeline <- function(branch_seconds = NULL) {
  folder <- tempfile("pipeline-")
  use_gp_prediction(folder)
  set_pipeline_input(folder, "point_count", points)
  if (!is.null(branch_seconds)) set_pipeline_input(folder, "branch_seconds", branch_seconds)
  writeLines(local_workers(worker_count), file.path(folder, "R", "workers.R"))
  previous <- setwd(folder)
  on.exit(setwd(previous))
  add_pipeline_code("timed", timed_predict_block(timings))
  since <- Sys.time()
  made <- system.time(targets::tar_make(reporter = "silent"))[["elapsed"]]
  read <- system.time(prediction <- read_blocks("prediction"))[["elapsed"]]
  branches <- length(targets::tar_read(prediction_branches))
  list(seconds = c(made + read, made, read, blocks_started(timings, since), branches), prediction = prediction)
}

blocks_and_model <- function() {
  model <- code$sunspot_model()
  list(model = model, blocks = code$point_blocks(code$new_points_over(points), model))
}

psock_workers <- function() {
  workers <- parallelly::makeClusterPSOCK(worker_count, rscript_libs = .libPaths())
  future::plan(future::cluster, workers = workers)
}

# daemons() need not wait for its daemons to connect: the plan is made once
# every one of them has, as every PSOCK worker is up before theirs.
mirai_workers <- function() {
  mirai::daemons(worker_count)
  while (mirai::status()$connections < worker_count) Sys.sleep(0.05)
  future::plan(future.mirai::mirai_cluster)
}

on_future_workers <- function(start_workers) {
  started <- system.time({
    job <- blocks_and_model()
    start_workers()
  })[["elapsed"]]
  timed <- new.env(parent = code)
  timed$predict_block <- code$predict_block
  eval(parse(text = timed_predict_block(timings)), timed)
  since <- Sys.time()
  seconds <- system.time({
    prediction <- future.apply::future_lapply(job$blocks, timed$predict_block, model = job$model,
                                              future.seed = TRUE)
  })[["elapsed"]]
  list(seconds = c(seconds, started, blocks_started(timings, since)), prediction = prediction)
}

alone <- function(first, last, go) {
  job <- blocks_and_model()
  file.create(paste0(output, ".ready"))
  while (!file.exists(go)) Sys.sleep(0.05)
  seconds <- system.time(for (block in job$blocks[first:last]) code$predict_block(block, job$model))[["elapsed"]]
  list(seconds = seconds)
}

dir.create(timings)
result <- switch(path,
  one = alone(as.integer(args[[5]]), as.integer(args[[6]]), args[[7]]),
  future_lapply = on_future_workers(psock_workers),
  future_mirai = on_future_workers(mirai_workers),
  pipeline = in_pipeline(),
  pipeline_block_a_branch = in_pipeline(branch_seconds = 0)
)
if (!is.null(result$prediction)) saveRDS(result$prediction, output)
cat(result$seconds, "\n")
unlink(timings, recursive = TRUE)
