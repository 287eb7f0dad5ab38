# Where the blocks run, on other hosts reached over SSH: a worker on each of
# the hosts, started with ssh when the pipeline has blocks to compute and
# ended when it has been idle for a minute; ?ssh_workers says how, and
# gives its settings. Each host needs R, Quillmarsh and quillmarshtargets,
# and ssh must log in without a password, as it does with a key. Each
# worker's R has room in its heap for blocks of _targets.R's block_bytes
# (?worker_r_arguments). A block whose workers keep crashing fails, and the
# others go on (?limit_task_time).
workers <- function(...) {
  limit_task_time(ssh_workers(hosts = c("host1", "host2"), r_arguments = worker_r_arguments(block_bytes), ...))
}
