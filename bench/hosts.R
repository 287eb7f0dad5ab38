# make bench-predict's hosts, as root: the article's pipeline on hosts in
# network namespaces of this machine, built as the package's tests build
# them (quillmarshtargets/tests/testthat/helper-hosts.R). First its faults,
# each done to the first host while the second works, on the tests' 6,000
# points: a host over SSH cut off the network in its block, a Slurm node
# lost with its jobs, a Slurm node cut off (its blocks limited to 30 s),
# each from the fault to the engine's first retry and to the run's end (a
# run that has not ended after `unanswered_after` seconds is stopped), the
# blocks lost and whether the result is the one-process result, or, where
# the run stopped with an error, the next run's, and the blocks that run
# computed; and a host over SSH slowed down to 1 Mbit/s, or losing 30% of
# its packets, from the start, the blocks it and the other host computed.
# Then the mean and sd at the pipeline's 3·10^6 points on a Slurm cluster of
# one node and of two nodes, each node of 2 CPUs with a worker on each, in
# turns. Saves the results to OUTPUT.
#   Rscript bench/hosts.R <output.rds>
output <- commandArgs(trailingOnly = TRUE)[[1]]
Sys.setenv(NOT_CRAN = "true")
library(Quillmarsh)
suppressPackageStartupMessages(library(testthat))
library(quillmarshtargets)
for (helper in c("daemons", "hosts", "ssh", "slurm", "pipeline")) {
  source(sprintf("quillmarshtargets/tests/testthat/helper-%s.R", helper))
}
if (!is.null(slurm_cluster_unavailable())) stop(slurm_cluster_unavailable())
tries <- 3
unanswered_after <- 200

# The pipeline started on the network's head, `fault(network, host)` done
# once a block has started on the host (noted as `noted_as`): what followed.
time_fault <- function(network, host, noted_as, fault) {
  note_blocks_started(hold_on = noted_as)
  run <- start_pipeline_on_head(network)
  wait_until(function() length(blocks_started_on(noted_as)) > 0, run)
  at <- Sys.time()
  fault(network, host)
  run$wait(unanswered_after * 1000)
  answered <- !run$is_alive()
  # With its whole tree: tar_make() runs the pipeline in a process of its own.
  if (!answered) run$kill_tree()
  ended <- Sys.time()
  # The run's timestamp reporter, in the time zone it shares with this one.
  retries <- grep("retry branch", readLines(run$get_output_file()), value = TRUE)
  to_retry <- if (length(retries) == 0) NA else {
    as.numeric(difftime(min(as.POSIXct(substr(retries, 1, 22), tz = "")), at, units = "secs"))
  }
  succeeded <- answered && identical(run$get_exit_status(), 0L)
  data.frame(answered = answered, succeeded = succeeded, to_retry = to_retry,
             to_end = as.numeric(difftime(ended, at, units = "secs")),
             lost = length(blocks_started_on(noted_as)), blocks = length(all_blocks()), rerun_computed = NA,
             identical = succeeded && identical(pipeline_prediction(), prediction_in_one_process()))
}

on_ssh_hosts <- function(what) {
  network <- local_network(c("head", "host1", "host2"))
  local_pipeline(points = 6000, block_bytes = 2^21, workers = article_ssh_workers(local_sshd(network = network)))
  what(network)
}
on_slurm_nodes <- function(what, nodes = 2, points = 6000, block_bytes = 2^21, seconds_per_branch = 600) {
  network <- local_network(c("head", "ctl", paste0("node", seq_len(nodes))))
  cluster <- local_slurm_cluster(network)
  local_pipeline(points = points, block_bytes = block_bytes,
                 workers = slurm_workers(jobs = 2 * nodes, seconds_per_branch = seconds_per_branch))
  what(network, cluster)
}
# Slurm lists a lost node's jobs as running until it finds the node down;
# marked down, as an administrator would, they are requeued, and the
# cluster's end cancels them.
lose_node1 <- function(cluster) {
  slurm_output("scontrol", c("update", "NodeName=node1", "State=DOWN", "Reason=lost"), cluster)
}

faults <- rbind(
  do.call(rbind, replicate(tries, simplify = FALSE, on_ssh_hosts(function(network) {
    cbind(fault = "a host over SSH cut off", time_fault(network, "host1", network$addresses[["host1"]], cut_off))
  }))),
  do.call(rbind, replicate(tries, simplify = FALSE, on_slurm_nodes(function(network, cluster) {
    lost <- time_fault(network, "node1", "node1", kill_everything_on)
    lose_node1(cluster)
    cbind(fault = "a Slurm node lost with its jobs", lost)
  }))),
  do.call(rbind, replicate(tries, simplify = FALSE, on_slurm_nodes(seconds_per_branch = 30, function(network, cluster) {
    cut <- time_fault(network, "node1", "node1", cut_off)
    # The workers on the node that was cut off are lost with it; the next
    # run's go to the other node.
    kill_everything_on(network, "node1")
    lose_node1(cluster)
    rerun <- start_pipeline_on_head(network)
    rerun$wait(unanswered_after * 1000)
    stopifnot(identical(rerun$get_exit_status(), 0L))
    cut$rerun_computed <- length(computed_blocks())
    cut$identical <- identical(pipeline_prediction(), prediction_in_one_process())
    cbind(fault = "a Slurm node cut off, its blocks limited to 30 s", cut)
  })))
)

degradations <- list(
  `slowed down to 1 Mbit/s each way` = function(network) slow_down(network, "host1", "1mbit"),
  `losing 30% of its packets each way` = function(network) lose_packets(network, "host1", 30)
)
degraded <- do.call(rbind, lapply(names(degradations), function(degradation) on_ssh_hosts(function(network) {
  note_blocks_started()
  degradations[[degradation]](network)
  run <- start_pipeline_on_head(network)
  seconds <- system.time(run$wait(unanswered_after * 1000))[["elapsed"]]
  data.frame(degradation = degradation, seconds = seconds, answered = !run$is_alive(),
             degraded = length(blocks_started_on(network$addresses[["host1"]])),
             other = length(blocks_started_on(network$addresses[["host2"]])), blocks = length(all_blocks()),
             identical = identical(pipeline_prediction(), prediction_in_one_process()))
})))

# One run of the whole pipeline on a cluster of `nodes` nodes: the seconds
# from tar_make() to its end, the cluster already up.
nodes_run <- function(nodes) {
  on_slurm_nodes(nodes = nodes, points = 3e6, block_bytes = 30 * 2^20, function(network, cluster) {
    run <- start_pipeline_on_head(network)
    seconds <- system.time(run$wait(600000))[["elapsed"]]
    stopifnot(identical(run$get_exit_status(), 0L))
    data.frame(nodes = nodes, seconds = seconds, blocks = length(all_blocks()))
  })
}
nodes <- do.call(rbind, lapply(seq_len(tries), function(turn) rbind(nodes_run(1), nodes_run(2))))

saveRDS(list(faults = faults, degraded = degraded, nodes = nodes, unanswered_after = unanswered_after), output)
cat("done\n")
