# Where the blocks run: two worker processes of this machine, started by
# crew as the pipeline starts (?launch_at_start) and stopped when it is
# done, each with room in its heap for blocks of _targets.R's block_bytes
# (?worker_r_arguments). A block whose workers keep crashing fails, and the
# others go on (?limit_task_time).
workers <- function() {
  launch_at_start(limit_task_time(crew::crew_controller_local(workers = 2, seconds_idle = 30,
                                                              r_arguments = worker_r_arguments(block_bytes))))
}
