# Where the blocks run, on other hosts reached over SSH: a worker on each of
# the hosts, started with ssh when the pipeline has blocks to compute and
# ended when it has been idle for a minute; R/ssh-workers.R says how, and
# gives its settings. Each host needs R and Quillmarsh, and ssh must log in
# without a password, as it does with a key. To use it, put it in place of
# R/workers.R.
workers <- function(...) {
  ssh_workers(hosts = c("host1", "host2"), ...)
}
