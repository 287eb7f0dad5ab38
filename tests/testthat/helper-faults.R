# Faults for the tests of keep_blocks() (the sunspot demo), shared with
# make bench-predict, which times them: a block that its job or worker never
# finishes, what a call to keep_blocks() computed, and the ways Slurm ends a
# job.

# A call to keep_blocks() on `folder`: its value or error, and the blocks it
# computed, which are the ones whose file it wrote.
computing <- function(folder, expr) {
  written <- function() {
    files <- list.files(folder, "^block-[0-9]+[.]rds$", full.names = TRUE)
    setNames(file.mtime(files), files)
  }
  before <- written()
  outcome <- tryCatch(expr, error = identity)
  after <- written()
  new <- names(after)[!names(after) %in% names(before) | after != before[names(after)]]
  list(outcome = outcome, computed = block_numbers(new))
}

# The blocks whose progress `expr` reported.
progress_reported <- function(expr) {
  reported <- character()
  withCallingHandlers(expr, progression = function(p) {
    if (identical(p$type, "update")) reported <<- c(reported, p$message)
  })
  block_numbers(reported)
}

block_numbers <- function(names) {
  sort(as.integer(sub("^block-0*([0-9]+)([.]rds)?$", "\\1", basename(names))))
}

# FUN, except that the block that starts at `first_point` first writes its
# process's id and Slurm job id to `marker`, then holds `hog_bytes` of
# memory and lingers, as a block that its job or worker never finishes.
lingering <- function(FUN, first_point, marker, hog_bytes = 0) {
  force(FUN)
  function(points, ...) {
    if (identical(points[[1]], first_point)) {
      writeLines(c(Sys.getpid(), Sys.getenv("SLURM_JOB_ID")), paste0(marker, ".partial"))
      file.rename(paste0(marker, ".partial"), marker)
      hog <- rep(1, hog_bytes / 8)
      Sys.sleep(600)
    }
    FUN(points, ...)
  }
}

# A background R process that waits for `marker` and then calls
# act(process id, Slurm job id) with what the lingering block wrote there.
act_on_marker <- function(marker, act) {
  callr::r_bg(function(marker, act) {
    while (!file.exists(marker)) Sys.sleep(0.05)
    ids <- readLines(marker)
    act(ids[[1]], ids[[2]])
  }, args = list(marker = marker, act = act))
}

# How long one block's Slurm job takes, R's start included, and the most
# memory it holds, on this machine: an emulated one is many times slower.
# The faults' limits are set from them, so that only the lingering block
# crosses them.
block_job_costs <- function(FUN, block, ...) {
  peak_kb <- NULL
  seconds <- system.time(peak_kb <- future::value(future::future({
    FUN(block, ...)
    status <- readLines("/proc/self/status")
    as.numeric(gsub("[^0-9]", "", grep("^VmHWM:", status, value = TRUE)))
  }, seed = TRUE)))[["elapsed"]]
  list(seconds = seconds, peak_mb = peak_kb / 1024)
}

# The ways a Slurm job is lost, given a block's job costs: each with what
# ends it (act(process id, Slurm job id) once the lingering block has
# started, or Slurm itself), the plan's resources, the lingering block's
# memory, and the words of Slurm's that the error carries. Slurm's time
# limits are whole minutes, and it enforces them every 30 seconds; its
# memory limit is enforced from each step's use as /proc shows it, read
# every second.
slurm_faults <- function(costs) {
  memory_mb <- max(1000, ceiling(2 * costs$peak_mb))
  limit_mb <- ceiling(2 * costs$peak_mb)
  list(
    list(fault = "cancelled", act = function(pid, job) system2("scancel", job),
         resources = list(memory = memory_mb, walltime = 600 + 60 * ceiling(costs$seconds)), hog_bytes = 0,
         cause = "JOB [0-9]+ ON localhost CANCELLED AT"),
    list(fault = "over its time limit", act = function(pid, job) NULL,
         resources = list(memory = memory_mb, walltime = 60 * ceiling(3 * costs$seconds / 60)), hog_bytes = 0,
         cause = "(?i)CANCELLED AT .* DUE TO TIME LIMIT"),
    list(fault = "over its memory limit", act = function(pid, job) NULL,
         resources = list(memory = limit_mb, walltime = 600 + 60 * ceiling(costs$seconds)),
         hog_bytes = 3 * limit_mb * 2^20, cause = "exceeded memory limit")
  )
}
