# make bench-predict's jobs, as root: on a one-node Slurm cluster started as
# the package's tests start it, what a future costs (one that does nothing,
# and 8 of them on the 2 CPUs, 3 tries each); then the article's pipeline on
# the tests' 7 blocks with a block's worker lost, as the tests lose it (a
# worker killed, a Slurm job cancelled, over its time limit, over its memory
# limit): the seconds from the loss to the end of the run, the blocks the
# run computed, whether the result is the one-process result, and Slurm's
# words in the job's log. Saves the results to OUTPUT.
#   Rscript bench/jobs.R <output.rds>
output <- commandArgs(trailingOnly = TRUE)[[1]]
Sys.setenv(NOT_CRAN = "true")
library(Quillmarsh)
suppressPackageStartupMessages(library(testthat))
library(quillmarshtargets)
for (helper in c("daemons", "hosts", "slurm", "pipeline")) {
  source(sprintf("quillmarshtargets/tests/testthat/helper-%s.R", helper))
}
if (!is.null(slurm_cluster_unavailable())) stop(slurm_cluster_unavailable())

cluster <- start_slurm_cluster()
# Should a step fail, the cluster still stops as R exits.
reg.finalizer(cluster$daemons$munged, function(...) stop_slurm_cluster(cluster), onexit = TRUE)
session <- slurm_session(cluster)
do.call(Sys.setenv, as.list(session$envvars))
options(session$options)

slurm_plan()
future_seconds <- function(count) {
  system.time(future::value(lapply(seq_len(count), function(i) future::future(NULL))))[["elapsed"]]
}
future_costs <- data.frame(futures = rep(c(1, 8), each = 3),
                           seconds = c(replicate(3, future_seconds(1)), replicate(3, future_seconds(8))))
future::plan(future::sequential)

# One run of the pipeline, on the workers given, with block 3's first worker
# lost by lose(env), which returns when the loss happened (a function,
# called after the run) and the Slurm log of the lost job, if any.
lost_run <- function(fault, workers, lose) {
  local_pipeline(points = 6000, block_bytes = 2^21, workers = workers)
  make_pipeline()
  expected <- prediction_in_one_process()
  lost <- lose(environment())
  targets::tar_destroy(ask = FALSE)
  computed <- make_pipeline()
  ended <- Sys.time()
  words <- if (is.null(lost$log)) character() else grep("CANCELLED|exceeded", readLines(lost$log()), value = TRUE)
  data.frame(fault = fault, loss_to_end = as.numeric(difftime(ended, lost$at(), units = "secs")),
             computed = length(computed), blocks = length(all_blocks()),
             identical = identical(pipeline_prediction(), expected),
             words = c(sub("^slurmstepd[^:]*: error: ", "", words), "")[[1]])
}

killed <- lost_run("worker killed", local_workers(2), function(env) {
  file <- kill_worker_in_block(3, env = env)
  list(at = function() file.mtime(file))
})
on_slurm <- lapply(slurm_job_losses(), function(case) {
  lost_run(case$fault, case$workers, function(env) {
    lost <- lose_slurm_job_in_block(3, case$act, case$hog_bytes, env = env)
    # Slurm writes the job's last words to its log as it ends the job.
    list(at = function() file.mtime(lost$log()), log = lost$log)
  })
})
stop_slurm_cluster(cluster)

saveRDS(list(costs = future_costs, faults = do.call(rbind, c(list(killed), on_slurm))), output)
cat("done\n")
