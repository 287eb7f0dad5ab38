# make bench-predict's jobs, as root: on a one-node Slurm cluster started as
# the package's tests start it, what a future costs (one that does nothing,
# and 8 of them on the 2 CPUs, 3 tries each), and what a lost job or worker
# costs the demo's keep_blocks() on 8 blocks of the sunspot model: the
# seconds from the loss to the error, the blocks kept, the blocks the next
# call computes and its seconds, and the engine's words. The faults are the
# tests' own (tests/testthat/helper-faults.R). Saves the results to OUTPUT.
#   Rscript bench/jobs.R <output.rds>
output <- commandArgs(trailingOnly = TRUE)[[1]]
suppressPackageStartupMessages(library(testthat))
for (helper in c("slurm", "faults", "prediction")) source(sprintf("tests/testthat/helper-%s.R", helper))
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

demo <- sunspot_prediction()
new_points <- seq(1750, 2020, length.out = 80000)
demo$blocks <- split(new_points, ceiling(seq_along(new_points) / 10000))
victim <- 5

# The moment Slurm ended the job, from its own line in the error.
slurm_end <- function(message) {
  stamp <- regmatches(message, regexpr("CANCELLED AT [0-9T:-]+", message))
  as.POSIXct(sub("CANCELLED AT ", "", stamp), format = "%Y-%m-%dT%H:%M:%S")
}

lose_one <- function(fault, act, hog_bytes = 0) {
  folder <- tempfile("blocks-", tmpdir = cluster$dir)
  marker <- tempfile("marker-", tmpdir = cluster$dir)
  acting <- act_on_marker(marker, function(pid, job) {
    act(pid, job)
    Sys.time()
  })
  lingering_block <- lingering(demo$predict_block, demo$blocks[[victim]][[1]], marker, hog_bytes)
  lost <- computing(folder, suppressWarnings(
    demo$keep_blocks(demo$blocks, lingering_block, model = demo$model, folder = folder)
  ))
  failed_at <- Sys.time()
  acting$wait(10000)
  message <- conditionMessage(lost$outcome)
  words <- regmatches(message, regexpr("(error reading from connection|interrupted|[^\n]*(CANCELLED|exceeded)[^\n]*)",
                                       message))
  lost_at <- if (fault %in% c("worker killed", "cancelled")) acting$get_result() else slurm_end(message)
  list(folder = folder, row = data.frame(
    fault = fault, loss_to_error = as.numeric(difftime(failed_at, lost_at, units = "secs")),
    kept = length(lost$computed), blocks = length(demo$blocks), words = c(words, "")[[1]]
  ))
}

recompute <- function(lost) {
  seconds <- system.time(again <- computing(lost$folder, demo$keep_blocks(demo$blocks, demo$predict_block,
                                                                          model = demo$model, folder = lost$folder)))
  stopifnot(identical(again$outcome, lapply(demo$blocks, demo$predict_block, model = demo$model)))
  transform(lost$row, recomputed = length(again$computed), next_call = seconds[["elapsed"]])
}

block_costs <- block_job_costs(demo$predict_block, demo$blocks[[1]], model = demo$model)
faults <- lapply(slurm_faults(block_costs), function(case) {
  slurm_plan(c(list(ncpus = 1), case$resources))
  lost <- lose_one(case$fault, case$act, case$hog_bytes)
  slurm_plan()
  recompute(lost)
})
stop_slurm_cluster(cluster)

future::plan(future::multisession, workers = 2)
lost <- lose_one("worker killed", function(pid, job) tools::pskill(as.integer(pid), tools::SIGKILL))
future::plan(future::multisession, workers = 2)
faults[[length(faults) + 1]] <- recompute(lost)
future::plan(future::sequential)

saveRDS(list(costs = future_costs, faults = do.call(rbind, faults)), output)
cat("done\n")
