# Where the blocks run, on other hosts reached over SSH: a worker on each of
# the hosts, started with ssh when the pipeline has blocks to compute and
# ended when it has been idle for a minute; R/ssh-workers.R says how, and
# gives its settings. Each host needs R and Quillmarsh, and ssh must log in
# without a password, as it does with a key. Each worker's R has room in its
# heap for blocks of _targets.R's block_bytes (R/worker-r-arguments.R). To
# use it, put it in place of R/workers.R.
workers <- function(...) {
  ssh_workers(hosts = c("host1", "host2"), r_arguments = worker_r_arguments(block_bytes), ...)
}
