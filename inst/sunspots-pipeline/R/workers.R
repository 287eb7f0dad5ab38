# Where the blocks run: two worker processes of this machine, started by
# crew when the pipeline has blocks to compute and stopped when it is done.
workers <- function() {
  crew::crew_controller_local(workers = 2, seconds_idle = 30)
}
