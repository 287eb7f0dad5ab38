# Where the blocks run: two worker processes of this machine, started by
# crew as the pipeline starts (R/launch-at-start.R) and stopped when it is
# done.
workers <- function() {
  launch_at_start(crew::crew_controller_local(workers = 2, seconds_idle = 30))
}
