# Where the blocks run, on a Slurm cluster: up to `jobs` workers, each a
# Slurm job of one CPU, submitted by crew.cluster when the pipeline has
# blocks to compute, and ended when it has been idle for a minute. Slurm's
# own words about a job (cancelled, over its time or its memory limit) go
# to its log in logs/. Each worker's R has room in its heap for blocks of
# _targets.R's block_bytes (?worker_r_arguments).
# Before it submits jobs, the run asks Slurm whether a node can run them,
# and stops saying why not (?slurm_start_checked); jobs that have not
# started after `seconds_to_start` are submitted again, and Slurm asked
# again.
# A branch of blocks still running after `seconds_per_branch` is cancelled,
# and the run stops naming it: a node cut off the network leaves its
# workers' connections open and silent, and the run would wait for them for
# hours (?limit_task_time).
workers <- function(jobs = 10, minutes = 30, memory_gigabytes = 1, seconds_per_branch = 600,
                    seconds_to_start = 600) {
  dir.create("logs", showWarnings = FALSE)
  controller <- crew.cluster::crew_controller_slurm(
    workers = jobs,
    seconds_idle = 60,
    seconds_launch = seconds_to_start,
    r_arguments = worker_r_arguments(block_bytes),
    options_cluster = crew.cluster::crew_options_slurm(
      cpus_per_task = 1,
      memory_gigabytes_per_cpu = memory_gigabytes,
      time_minutes = minutes,
      log_output = "logs/%A_%a.out",
      log_error = "logs/%A_%a.out",
      # A job lost with its node ends there: Slurm would otherwise queue it
      # again, to start later as a worker of a run that has ended.
      script_lines = "#SBATCH --no-requeue"
    )
  )
  limit_task_time(slurm_start_checked(controller), seconds = seconds_per_branch)
}
