# make bench-predict's cluster, as root: the shipped pipeline at 10^8 points
# (blocks of 30 MB, branches sized by their work) on a Slurm cluster of
# one-CPU nodes, as many as this machine has cores less one and at least 8,
# each a host of a network of namespaces on this machine, with the
# cluster's controller on a host of its own and the session on another, the
# head, built as the package's tests build them
# (quillmarshtargets/tests/testthat/helper-hosts.R, helper-slurm.R). Once
# half of the blocks have started, two nodes are lost: node1 is cut off
# the network, and node2's slurmd and jobs are killed. Slurm finds both not
# responding within its SlurmdTimeout, and ends their jobs. The killed
# node's workers are gone at once, and crew computes their branches again
# on the other nodes; the workers of the node cut off stay silent, and the
# run stops at the workers' time limit (`seconds_per_branch`), naming their
# branch: the run after computes the rest, as the article tells a user. In
# the turns given by `followed` (every second one), a user follows the job
# from the head with targets' own tar_poll(), once a second.
# Then, for each turn: the seconds of both runs, every block read with
# read_blocks(), values identical to this process's own (in forked copies of
# it) on every block that started on a lost node and on a random 2% of the
# others, no job left on the lost nodes, and the session's peak memory: the
# largest peak resident size (VmHWM) of the head's processes, tar_make()'s
# own and the one where targets runs the pipeline; and the ceiling, as many
# one-process runs at once as there are nodes, each computing blocks of its
# own alone (bench/ceiling.R). Writes bench/cluster.md.
#   R_LIBS=<Quillmarsh and the engines> Rscript bench/cluster.R [<turns>]
args <- commandArgs(trailingOnly = TRUE)
turn_count <- if (length(args) > 0) as.integer(args[[1]]) else 4
Sys.setenv(NOT_CRAN = "true")
library(Quillmarsh)
suppressPackageStartupMessages(library(testthat))
library(quillmarshtargets)
source("tools/memory-kb.R")
source("bench/update-readme.R")
for (helper in c("daemons", "hosts", "slurm", "pipeline")) {
  source(sprintf("quillmarshtargets/tests/testthat/helper-%s.R", helper))
}
if (!is.null(slurm_cluster_unavailable())) stop(slurm_cluster_unavailable())
source("bench/ceiling.R")
points <- 1e8
block_count <- sunspot_block_count(points)
node_count <- max(8, parallel::detectCores() - 1)
followed <- rep(c(FALSE, TRUE), length.out = turn_count)
seconds_per_branch <- 30
# Long enough for a node busy with its block to answer slurmctld's pings.
slurmd_timeout <- 10
sample_every <- 0.5

# Notes, in a file of each node's own in `folder`, the first point of each
# block that starts there.
note_nodes <- function(folder) {
  add_pipeline_code("nodes", c(
    "predict_block_unnoted <- predict_block",
    "predict_block <- function(points, model) {",
    sprintf("  cat(format(points[[1]], digits = 17), '\\n', file = file.path(%s, Sys.getenv('SLURMD_NODENAME', 'session')),",
            deparse(folder)),
    "      append = TRUE)",
    "  predict_block_unnoted(points, model)",
    "}"))
}
first_points_on <- function(folder, nodes) {
  unlist(lapply(file.path(folder, nodes), function(file) if (file.exists(file)) scan(file, quiet = TRUE)))
}

# The largest VmHWM, in kB, of the processes given that are still there.
peak_kb <- function(pids) {
  peaks <- vapply(sprintf("/proc/%d/status", pids), function(status) {
    line <- tryCatch(grep("^VmHWM:", readLines(status), value = TRUE), error = function(e) character())
    if (length(line) == 0) NA_real_ else as.numeric(strsplit(trimws(line), "[[:space:]]+")[[1]][[2]])
  }, numeric(1))
  max(c(0, peaks), na.rm = TRUE)
}
# The CPU seconds that process `pid` has used, or NA once it is gone.
cpu_seconds <- function(pid) {
  stat <- tryCatch(readLines(sprintf("/proc/%d/stat", pid)), error = function(e) NULL)
  if (is.null(stat)) return(NA_real_)
  fields <- strsplit(sub("^.*\\) ", "", stat), " ")[[1]]
  sum(as.numeric(fields[12:13])) / as.numeric(system2("getconf", "CLK_TCK", stdout = TRUE))
}

# tar_make() on the head until it ends, with `during()` called every
# `sample_every` seconds: its seconds, exit status, output, the seconds
# before its first branch went to a worker, and the head's peak memory,
# tar_poll()'s process (`follower`) aside.
run_on_head <- function(network, during = function() NULL, follower = NULL) {
  since <- Sys.time()
  run <- start_pipeline_on_head(network)
  peak <- 0
  seconds <- system.time(while (run$is_alive()) {
    session <- setdiff(processes_in(network$holders[["head"]]), c(network$holders[["head"]]$get_pid(), follower))
    peak <- max(peak, peak_kb(session))
    during()
    Sys.sleep(sample_every)
  })[["elapsed"]]
  output <- readLines(run$get_output_file())
  # The timestamp reporter's lines, in the time zone this process shares.
  dispatched <- grep("dispatched branch", output, value = TRUE)
  first_branch <- as.numeric(difftime(as.POSIXct(substr(dispatched[[1]], 1, 22), tz = ""), since, units = "secs"))
  list(seconds = seconds, status = run$get_exit_status(), output = output, first_branch = first_branch,
       peak_gb = peak / 2^20)
}

one_turn <- function(turn) {
  network <- local_network(c("head", "ctl", paste0("node", seq_len(node_count))))
  cluster <- local_slurm_cluster(network, cpus = 1, settings = paste0("SlurmdTimeout=", slurmd_timeout))
  local_pipeline(points = points, block_bytes = 30 * 2^20, branch_seconds = 2.5,
                 workers = slurm_workers(jobs = node_count, seconds_per_branch = seconds_per_branch))
  noted <- file.path(getwd(), "nodes")
  dir.create(noted)
  note_nodes(noted)
  follower <- if (followed[[turn]]) {
    start_on_host(network, "head", file.path(R.home("bin"), "Rscript"), c("-e", "targets::tar_poll(interval = 1)"),
                  stdout = file.path(getwd(), "poll.out"), stderr = "2>&1", cleanup = TRUE)
  }
  lost_at <- NA
  lose_nodes_halfway <- function() {
    if (!is.na(lost_at)) return()
    started <- length(first_points_on(noted, paste0("node", seq_len(node_count))))
    if (started >= block_count / 2) {
      lost_at <<- started
      cut_off(network, "node1")
      kill_everything_on(network, "node2")
    }
  }
  follower_pid <- if (!is.null(follower)) follower$get_pid()
  first <- run_on_head(network, lose_nodes_halfway, follower_pid)
  follower_cpu <- if (!is.null(follower)) cpu_seconds(follower_pid)
  if (!is.null(follower)) follower$kill()
  # Slurm's own verdict on the lost nodes, before the run that follows.
  lost_states <- slurm_output("sinfo", c("-h", "-N", "-n", "node1,node2", "-o", "%N:%T"), cluster)
  second <- run_on_head(network)
  if (!identical(second$status, 0L)) stop("the second run failed:\n", paste(second$output, collapse = "\n"))
  read <- system.time(prediction <- pipeline_prediction())[["elapsed"]]

  blocks <- pipeline_blocks()
  firsts <- vapply(blocks, `[[`, numeric(1), 1)
  on_lost <- which(firsts %in% first_points_on(noted, c("node1", "node2")))
  others <- setdiff(seq_along(blocks), on_lost)
  checked <- sort(c(on_lost, others[sample.int(length(others), ceiling(0.02 * length(others)))]))
  model <- targets::tar_read(prediction_model)
  here <- parallel::mclapply(blocks[checked], project_code()$predict_block, model = model,
                             mc.cores = parallel::detectCores() - 1)
  data.frame(
    turn = turn, followed = followed[[turn]], blocks = length(blocks),
    branches = length(targets::tar_read(prediction_branches)), lost_at = lost_at,
    first_seconds = first$seconds, first_status = first$status, first_branch = first$first_branch,
    second_first_branch = second$first_branch,
    second_seconds = second$seconds, read_seconds = read,
    second_branches = length(computed_blocks()),
    on_lost = length(on_lost), checked = length(checked),
    identical = identical(prediction[checked], here),
    every_block = length(prediction) == length(blocks),
    lost_states = paste(lost_states, collapse = " "),
    jobs_left_on_lost = length(slurm_output("squeue", c("-h", "-w", "node1,node2"), cluster)),
    session_peak_gb = max(first$peak_gb, second$peak_gb),
    follower_cpu = if (is.null(follower_cpu)) NA else follower_cpu
  )
}

set.seed(59)
turns <- do.call(rbind, lapply(seq_along(followed), function(turn) {
  measured <- one_turn(turn)
  # Here, in the project's folder, which the turn's pipeline left.
  measured$ceiling <- seconds_per_block_alone(node_count) * ceiling(block_count / node_count)
  message(paste(names(measured), measured, sep = " = ", collapse = ", "))
  measured
}))
turns$seconds <- turns$first_seconds + turns$second_seconds
turns$efficiency <- turns$ceiling / turns$seconds

median_range <- function(x, format = "%.1f") {
  sprintf(paste0(format, " (", format, "–", format, ")"), median(x), min(x), max(x))
}
met <- function(holds) if (holds) "met" else "not met"
rows <- sprintf("| %d | %s | %.0f s (%.1f s), exit status %d | %.0f s (%.1f s), %d branches | %.0f s | %.0f s | %.0f s | %.2f | %.2f GB | %s (%d blocks, %d of them on the lost nodes) | %s; %d |",
                turns$turn, ifelse(turns$followed, "yes", "no"), turns$first_seconds, turns$first_branch,
                turns$first_status, turns$second_seconds, turns$second_first_branch, turns$second_branches,
                turns$read_seconds, turns$seconds, turns$ceiling, turns$efficiency,
                turns$session_peak_gb, ifelse(turns$identical & turns$every_block, "yes", "no"), turns$checked,
                turns$on_lost, turns$lost_states, turns$jobs_left_on_lost)
# Each followed turn against the turn before it.
pairs <- which(turns$followed & c(FALSE, !turns$followed[-nrow(turns)]))
follow_ratio <- turns$seconds[pairs] / turns$seconds[pairs - 1]
slurm_version <- sub("^slurm[^0-9]*", "", system2("slurmd", "-V", stdout = TRUE))
lines <- c(
  "# A Slurm cluster of many nodes",
  "",
  sprintf(paste("Written by `make bench-predict` on %s, on %s: the sunspot pipeline at %s points, %d blocks of",
                "30 MB in %d branches sized by their work, on a Slurm %s cluster of %d one-CPU nodes, each a host",
                "in a network namespace of its own on this machine, with the cluster's controller and the session",
                "(the head) on two more hosts; a worker, a Slurm job, on each node. Once half of the blocks had",
                "started, node1 was cut off the network and node2's slurmd and jobs were killed; Slurm found",
                "them not responding after %d s (SlurmdTimeout). The first run stops when the branch that node1",
                "held reaches its limit of %d s, naming it; the second computes the rest. In every second turn,",
                "targets' `tar_poll()` followed the first run from the head, once a second."),
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), this_machine(),
          format(points, big.mark = ",", scientific = FALSE), turns$blocks[[1]], turns$branches[[1]],
          slurm_version, node_count, slurmd_timeout, seconds_per_branch),
  "",
  paste("| turn | followed | first run | second run | `read_blocks()` | all | ceiling | efficiency |",
        "session's peak memory | identical to this process, every block read | lost nodes' state; their jobs left |"),
  "|---|---|---|---|---|---|---|---|---|---|---|",
  rows,
  "",
  "In brackets: the seconds from the run's start to its first branch sent to a worker.",
  "",
  sprintf(paste("The ceiling is what the job would take split evenly over %d independent processes, run at once,",
                "each computing blocks alone (%s s a block). The efficiency is the ceiling over both runs' time,",
                "the lost nodes' blocks and their limit included; `read_blocks()` is apart."),
          node_count, median_range(turns$ceiling / ceiling(turns$blocks / node_count), "%.2f")),
  "",
  sprintf("- At least 0.85 of the ceiling, lost nodes included: %s; %s.", median_range(turns$efficiency, "%.2f"),
          met(median(turns$efficiency) >= 0.85)),
  sprintf("- The session's peak memory under 4 GB: %s GB; %s.", median_range(turns$session_peak_gb, "%.2f"),
          met(max(turns$session_peak_gb) < 4)),
  sprintf("- Every block read, identical where checked, no job left on the lost nodes, in every turn: %s.",
          if (all(turns$identical & turns$every_block & turns$jobs_left_on_lost == 0)) "yes" else "no"),
  if (length(pairs) > 0) sprintf(paste("- Following the job with `tar_poll()`: a followed turn's time over the turn's",
                                       "before it %s; `tar_poll()` used %s CPU seconds, %s%% of the first run's time."),
                                 median_range(follow_ratio, "%.2f"),
                                 median_range(turns$follower_cpu[pairs], "%.1f"),
                                 median_range(100 * turns$follower_cpu[pairs] / turns$first_seconds[pairs], "%.2f"))
)
writeLines(lines, "bench/cluster.md")
cat(lines, sep = "\n")
