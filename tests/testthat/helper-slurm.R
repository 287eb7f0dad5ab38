# A one-node Slurm cluster on 127.0.0.1 for the calling test, started with
# Debian's slurm-wlm and munge as a site would run them, minus systemd: its
# own munge key and socket and its own slurm.conf (SLURM_CONF), all in one
# temporary folder. When the test ends, every job is cancelled, every daemon
# stopped and the folder removed. Skips where the daemons cannot run.
local_slurm_cluster <- function(env = parent.frame()) {
  skip_on_os("windows")
  skip_if_not(identical(Sys.info()[["effective_user"]], "root"), "the Slurm daemons need root")
  missing <- slurm_programs_missing()
  skip_if(length(missing) > 0, paste("Slurm or munge is not installed:", paste(missing, collapse = ", ")))
  for (package in c("future.batchtools", "processx", "parallelly", "withr")) skip_if_not_installed(package)

  cluster <- start_slurm_cluster()
  withr::defer(stop_slurm_cluster(cluster), envir = env)
  session <- slurm_session(cluster)
  withr::local_envvar(session$envvars, .local_envir = env)
  withr::local_options(session$options, .local_envir = env)
  invisible(cluster$dir)
}

# What a session needs to use the cluster: environment variables and options.
slurm_session <- function(cluster) {
  list(
    envvars = c(
      SLURM_CONF = cluster$conf,
      # batchtools asks squeue for the jobs of $USER, which a batch or
      # container environment may leave unset; it would then find none and
      # report a running job as expired.
      if (!nzchar(Sys.getenv("USER"))) c(USER = "root")
    ),
    # future.batchtools keeps its registries below this folder, and removes
    # each when its future is done, a failed one too. future polls the jobs'
    # states with squeue every 0.01 s by default, which on a one-node cluster
    # takes CPU time from the jobs; once a second, as the article advises.
    options = list(future.cache.path = file.path(cluster$dir, "futures"), future.delete = TRUE,
                   future.wait.interval = 1)
  )
}

# The article's plan: batchtools' own template for Slurm, whose resources
# are sbatch's own options (future.batchtools' built-in template would pass
# `ncpus` to sbatch as an option of that name, which sbatch refuses).
slurm_plan <- function() {
  slurm_simple <- system.file("templates", "slurm-simple.tmpl", package = "batchtools")
  future::plan(future.batchtools::batchtools_slurm, template = slurm_simple,
               resources = list(ncpus = 1, memory = 1000, walltime = 600))
}

slurm_programs_missing <- function() {
  programs <- c("munged", "slurmctld", "slurmd", "sbatch", "squeue", "scancel", "sinfo")
  programs[!nzchar(Sys.which(programs))]
}

# Starts the daemons and waits until the node is idle and has run a first
# job. Returns the folder, the path of slurm.conf and the daemons, for
# stop_slurm_cluster(); stops whatever it started if it fails.
start_slurm_cluster <- function() {
  # munged wants every user to reach its socket's folder, which R's own
  # temporary folder does not allow.
  dir <- tempfile("quillmarsh-slurm-", tmpdir = dirname(tempdir()))
  dir.create(dir, mode = "0755")
  path <- function(...) file.path(dir, ...)
  cluster <- list(dir = dir, conf = path("slurm.conf"), daemons = list())
  started <- FALSE
  on.exit(if (!started) stop_slurm_cluster(cluster))
  start <- function(command, args) {
    processx::process$new(command, args, stdout = path(paste0(command, ".out")), stderr = "2>&1",
                          env = c("current", SLURM_CONF = cluster$conf), cleanup = TRUE)
  }

  random <- file("/dev/urandom", "rb", raw = TRUE)
  writeBin(readBin(random, "raw", 1024), path("munge.key"))
  close(random)
  Sys.chmod(path("munge.key"), "0400")
  cluster$daemons$munged <- start("munged", c("--foreground", paste0("--key-file=", path("munge.key")),
                                              paste0("--socket=", path("munge.socket")),
                                              paste0("--pid-file=", path("munged.pid")),
                                              paste0("--log-file=", path("munged.log")),
                                              paste0("--seed-file=", path("munged.seed"))))
  wait_for(function() file.exists(path("munge.socket")), "munged's socket", path("munged.out"))

  ports <- parallelly::freePort(ports = 20000:40000)
  ports <- c(ports, parallelly::freePort(ports = setdiff(40001:60000, ports)))
  dir.create(path("state"))
  dir.create(path("spool"))
  writeLines(c(
    "ClusterName=quillmarsh-test",
    "SlurmctldHost=localhost(127.0.0.1)",
    paste0("SlurmctldPort=", ports[[1]]),
    paste0("SlurmdPort=", ports[[2]]),
    # Both daemons listen on 127.0.0.1 only.
    "CommunicationParameters=NoInAddrAny,NoCtldInAddrAny",
    "AuthType=auth/munge",
    paste0("AuthInfo=socket=", path("munge.socket")),
    "SlurmUser=root",
    "SlurmdUser=root",
    paste0("StateSaveLocation=", path("state")),
    paste0("SlurmdSpoolDir=", path("spool")),
    paste0("SlurmctldPidFile=", path("slurmctld.pid")),
    paste0("SlurmdPidFile=", path("slurmd.pid")),
    paste0("SlurmctldLogFile=", path("slurmctld.log")),
    paste0("SlurmdLogFile=", path("slurmd.log")),
    "ProctrackType=proctrack/linuxproc",
    "TaskPlugin=task/none",
    # Jobs share the node by cores and memory; without a default memory per
    # CPU each job would take all of it, and they would run one at a time.
    "SelectType=select/cons_tres",
    "SelectTypeParameters=CR_Core_Memory",
    "DefMemPerCPU=1000",
    "SchedulerParameters=batch_sched_delay=0",
    "ReturnToService=2",
    "MpiDefault=none",
    "JobCompType=jobcomp/none",
    "AccountingStorageType=accounting_storage/none",
    "NodeName=localhost NodeAddr=127.0.0.1 CPUs=2 RealMemory=4000 State=UNKNOWN",
    "PartitionName=main Nodes=localhost Default=YES MaxTime=INFINITE State=UP"
  ), cluster$conf)

  cluster$daemons$slurmctld <- start("slurmctld", "-D")
  cluster$daemons$slurmd <- start("slurmd", c("-D", "-N", "localhost"))
  logs <- path(c("slurmctld.out", "slurmd.out", "slurmctld.log", "slurmd.log"))
  wait_for(function() identical(slurm_output("sinfo", c("-h", "-o", "%T"), cluster$conf), "idle"),
           "an idle Slurm node", logs)
  # slurmctld's first scheduling pass comes seconds after the node is idle;
  # a job that does nothing waits for it here, so that the caller's first
  # job starts as it would on a cluster that has been running for a while.
  first_job <- slurm_output("sbatch", c("--parsable", "--output=/dev/null", "--wrap=true"), cluster$conf)
  if (length(first_job) != 1) stop("sbatch could not submit a first job", paste0("\n", first_job, collapse = ""))
  wait_for(function() length(slurm_output("squeue", c("-h", "-j", first_job), cluster$conf)) == 0,
           "end of a first job that does nothing", logs)
  started <- TRUE
  cluster
}

# Cancels the cluster's jobs, waits until none is left, stops the daemons
# and removes the cluster's folder.
stop_slurm_cluster <- function(cluster) {
  daemons <- cluster$daemons
  if (!is.null(daemons$slurmctld) && daemons$slurmctld$is_alive()) {
    jobs <- function() slurm_output("squeue", c("-h", "-o", "%i"), cluster$conf)
    if (length(jobs()) > 0) slurm_output("scancel", jobs(), cluster$conf)
    try(wait_for(function() length(jobs()) == 0, "end of the cancelled jobs"), silent = TRUE)
  }
  for (daemon in rev(daemons)) {
    daemon$signal(tools::SIGTERM)
    daemon$wait(10000)
    daemon$kill()
  }
  unlink(cluster$dir, recursive = TRUE)
}

# What a Slurm command prints, talking to the cluster of the configuration given.
slurm_output <- function(command, args, conf) {
  suppressWarnings(system2(command, args, stdout = TRUE, stderr = FALSE, env = paste0("SLURM_CONF=", conf)))
}

# Waits until ready() holds, checking ten times a second, for at most two
# minutes (an emulated machine is slow); fails with the logs given otherwise.
wait_for <- function(ready, what, logs = character()) {
  deadline <- Sys.time() + 120
  while (!ready()) {
    if (Sys.time() > deadline) {
      shown <- unlist(lapply(logs[file.exists(logs)], function(log) c(paste0("== ", log), tail(readLines(log), 20))))
      stop("no ", what, " after two minutes", paste0("\n", shown, collapse = ""))
    }
    Sys.sleep(0.1)
  }
}
