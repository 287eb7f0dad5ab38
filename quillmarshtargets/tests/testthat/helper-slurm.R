# A one-node Slurm cluster on 127.0.0.1 for the calling test, started with
# Debian's slurm-wlm and munge as a site would run them, minus systemd: its
# own munge key and socket and its own slurm.conf (SLURM_CONF), all in one
# temporary folder. When the test ends, every job is cancelled, every daemon
# stopped and the folder removed. Skips, saying why, where the daemons cannot
# run, before starting any. Given a `network` (helper-hosts.R) with a host
# ctl and hosts node1, node2 ..., the cluster runs there instead: its
# controller on ctl and a node on each of the others, reached from the
# network's head. Each node has `cpus` CPUs; `settings` are more lines of
# slurm.conf.
# Returns the cluster, for slurm_output().
local_slurm_cluster <- function(network = NULL, cpus = 2, settings = character(), env = parent.frame()) {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_daemons_tested()
  unavailable <- slurm_cluster_unavailable()
  if (!is.null(unavailable)) skip(unavailable)
  for (package in c("future.batchtools", "processx", "parallelly", "withr")) skip_if_not_installed(package)

  cluster <- start_slurm_cluster(network, cpus, settings)
  withr::defer(stop_slurm_cluster(cluster), envir = env)
  session <- slurm_session(cluster)
  withr::local_envvar(session$envvars, .local_envir = env)
  withr::local_options(session$options, .local_envir = env)
  invisible(cluster)
}

# Why the daemons cannot run on this machine, in one line, or NULL when they
# can.
slurm_cluster_unavailable <- function() {
  if (!is_root()) return("the Slurm daemons need root")
  missing <- slurm_programs_missing()
  if (length(missing) > 0) return(paste("Slurm or munge is not installed:", paste(missing, collapse = ", ")))
  if (is.null(slurm_cluster_parent())) {
    return("no folder for munged's socket that every user can reach: neither R's temporary folder's parent nor /tmp")
  }
  own_name <- suppressWarnings(system2("unshare", shQuote(c(own_host_name_command(), "true")),
                                       stdout = TRUE, stderr = TRUE))
  if (!is.null(attr(own_name, "status"))) {
    return(paste("the Slurm daemons need a host name of their own, which this machine refuses:",
                 paste(own_name, collapse = " ")))
  }
  NULL
}

# What a session needs to use the cluster: environment variables and options.
slurm_session <- function(cluster) {
  list(
    envvars = c(
      SLURM_CONF = cluster$conf,
      # A job runs Rscript from its PATH, which it takes from the session;
      # R CMD check puts a stand-in for Rscript that only complains first.
      PATH = paste(R.home("bin"), Sys.getenv("PATH"), sep = .Platform$path.sep),
      # batchtools asks squeue for the jobs of $USER, which a batch or
      # container environment may leave unset; it would then find none and
      # report a running job as expired.
      if (!nzchar(Sys.getenv("USER"))) c(USER = "root")
    ),
    # future.batchtools keeps its registries below this folder, and removes
    # each when its future is done, a failed one too (future.delete up to
    # version 0.12, future.batchtools.delete from 0.20). future polls the
    # jobs' states with squeue every 0.01 s by default, which on a one-node
    # cluster takes CPU time from the jobs; once a second, as the article
    # advises.
    options = list(future.cache.path = file.path(cluster$dir, "futures"), future.delete = TRUE,
                   future.batchtools.delete = "always", future.wait.interval = 1)
  )
}

# The article's plan: batchtools' own template for Slurm, whose resources
# are sbatch's own options (future.batchtools' built-in template would pass
# `ncpus` to sbatch as an option of that name, which sbatch refuses).
slurm_plan <- function(resources = list(ncpus = 1, memory = 1000, walltime = 600)) {
  slurm_simple <- system.file("templates", "slurm-simple.tmpl", package = "batchtools")
  future::plan(future.batchtools::batchtools_slurm, template = slurm_simple, resources = resources)
}

is_root <- function() identical(Sys.info()[["effective_user"]], "root")

slurm_programs_missing <- function() {
  programs <- c("munged", "slurmctld", "slurmd", "sbatch", "squeue", "scancel", "sinfo")
  programs[!nzchar(Sys.which(programs))]
}

# munged refuses a socket below a folder that some user cannot enter, as R's
# temporary folder is, and under R CMD check its parent too.
slurm_cluster_parent <- function() {
  Find(enterable_by_all, c(dirname(tempdir()), "/tmp"))
}

enterable_by_all <- function(dir) {
  dir <- normalizePath(dir, mustWork = FALSE)
  folders <- dir
  while (dirname(dir) != dir) {
    dir <- dirname(dir)
    folders <- c(folders, dir)
  }
  modes <- file.info(folders)$mode
  all(!is.na(modes) & bitwAnd(as.integer(modes), 1L) == 1L)
}

# slurmctld and slurmd listen on the address of the machine's host name,
# which a container or a build root may not resolve, and which elsewhere may
# be an address other than 127.0.0.1. Started through unshare with this,
# each sees a host name of its own, 127.0.0.1, which needs no lookup.
own_host_name_command <- function() {
  c("--uts", "--", "sh", "-c", 'echo 127.0.0.1 >/proc/sys/kernel/hostname && exec "$@"', "sh")
}

# slurmd sets up its cgroup plugin even where it confines nothing, and fails
# where no cgroup file system is mounted. Slurm 24.05 and later can switch
# the plugin off; before that, the cgroup v1 plugin loads without touching
# the file system.
cgroup_plugin <- function() {
  version <- system2("slurmd", "-V", stdout = TRUE)
  version <- regmatches(version, regexpr("[0-9]+\\.[0-9]+", version))
  if (numeric_version(version) >= "24.05") "disabled" else "cgroup/v1"
}

# Starts the daemons and waits until the nodes are idle and have run a first
# job. Returns the folder, the path of slurm.conf, the daemons and the
# command that Slurm's commands run through, for stop_slurm_cluster();
# stops whatever it started if it fails.
start_slurm_cluster <- function(network = NULL, cpus = 2, settings = character()) {
  dir <- tempfile("quillmarsh-slurm-", tmpdir = slurm_cluster_parent())
  dir.create(dir, mode = "0755")
  path <- function(...) file.path(dir, ...)
  cluster <- list(dir = dir, conf = path("slurm.conf"), daemons = list(), via = slurm_commands_via(network))
  started <- FALSE
  on.exit(if (!started) stop_slurm_cluster(cluster))
  start <- function(command, args, host = NULL) {
    output <- paste0(path(paste(c(command, host), collapse = "-")), ".out")
    env <- c("current", SLURM_CONF = cluster$conf)
    if (!is.null(network) && !is.null(host)) {
      return(start_on_host(network, host, command, args, stdout = output, stderr = "2>&1", env = env, cleanup = TRUE))
    }
    if (!is.null(host)) {
      args <- c(own_host_name_command(), command, args)
      command <- "unshare"
    }
    processx::process$new(command, args, stdout = output, stderr = "2>&1", env = env, cleanup = TRUE)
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

  if (is.null(network)) {
    ports <- parallelly::freePort(ports = 20000:40000)
    ports <- c(ports, parallelly::freePort(ports = setdiff(40001:60000, ports)))
    controller <- c(localhost = "127.0.0.1")
    nodes <- c(localhost = "127.0.0.1")
  } else {
    ports <- c(6817L, 6818L)
    controller <- network$addresses["ctl"]
    nodes <- network$addresses[grep("^node", network$hosts)]
  }
  dir.create(path("state"))
  writeLines(c(
    "ClusterName=quillmarsh-test",
    sprintf("SlurmctldHost=%s(%s)", names(controller), controller),
    paste0("SlurmctldPort=", ports[[1]]),
    paste0("SlurmdPort=", ports[[2]]),
    # Both daemons listen on the address of their own host name only (on a
    # network of the test's own, each has no other).
    if (is.null(network)) "CommunicationParameters=NoInAddrAny,NoCtldInAddrAny",
    "AuthType=auth/munge",
    paste0("AuthInfo=socket=", path("munge.socket")),
    "SlurmUser=root",
    "SlurmdUser=root",
    paste0("StateSaveLocation=", path("state")),
    paste0("SlurmdSpoolDir=", path("spool-%n")),
    paste0("SlurmctldPidFile=", path("slurmctld.pid")),
    paste0("SlurmdPidFile=", path("slurmd-%n.pid")),
    paste0("SlurmctldLogFile=", path("slurmctld.log")),
    paste0("SlurmdLogFile=", path("slurmd-%n.log")),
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
    # Memory limits enforced without cgroups: each step's use is read from
    # /proc every second, and a step over its limit is killed.
    "JobAcctGatherType=jobacct_gather/linux",
    "JobAcctGatherFrequency=1",
    "JobAcctGatherParams=OverMemoryKill",
    settings,
    sprintf("NodeName=%s NodeAddr=%s CPUs=%d RealMemory=%d State=UNKNOWN", names(nodes), nodes, cpus, 2000 * cpus),
    sprintf("PartitionName=main Nodes=%s Default=YES MaxTime=INFINITE State=UP", paste(names(nodes), collapse = ","))
  ), cluster$conf)

  writeLines(paste0("CgroupPlugin=", cgroup_plugin()), path("cgroup.conf"))

  cluster$daemons$slurmctld <- start("slurmctld", "-D", host = names(controller))
  for (node in names(nodes)) {
    dir.create(path(paste0("spool-", node)))
    cluster$daemons[[paste0("slurmd-", node)]] <- start("slurmd", c("-D", "-N", node), host = node)
  }
  logs <- path(c(paste0("slurmctld-", names(controller), ".out"), paste0("slurmd-", names(nodes), ".out"),
                 "slurmctld.log", paste0("slurmd-", names(nodes), ".log")))
  wait_for(function() identical(slurm_output("sinfo", c("-h", "-o", "%T"), cluster), "idle"),
           "idle Slurm nodes", logs)
  # slurmctld's first scheduling pass comes seconds after the node is idle;
  # a job that does nothing waits for it here, so that the caller's first
  # job starts as it would on a cluster that has been running for a while.
  first_job <- slurm_output("sbatch", c("--parsable", "--output=/dev/null", "--wrap=true"), cluster)
  if (length(first_job) != 1) stop("sbatch could not submit a first job", paste0("\n", first_job, collapse = ""))
  wait_for(function() length(slurm_output("squeue", c("-h", "-j", first_job), cluster)) == 0,
           "end of a first job that does nothing", logs)
  started <- TRUE
  cluster
}

# Cancels the cluster's jobs, waits until none is left, stops the daemons
# and removes the cluster's folder.
stop_slurm_cluster <- function(cluster) {
  daemons <- cluster$daemons
  if (!is.null(daemons$slurmctld) && daemons$slurmctld$is_alive()) {
    jobs <- function() slurm_output("squeue", c("-h", "-o", "%i"), cluster)
    if (length(jobs()) > 0) slurm_output("scancel", jobs(), cluster)
    try(wait_for(function() length(jobs()) == 0, "end of the cancelled jobs"), silent = TRUE)
  }
  for (daemon in rev(daemons)) stop_daemon(daemon)
  # rm, since R's unlink() leaves sockets, and the folders holding them: the
  # job steps of a node that was lost leave theirs in its spool folder.
  system2("rm", c("-rf", shQuote(cluster$dir)))
}

# What a Slurm command prints, talking to the cluster given.
slurm_output <- function(command, args, cluster) {
  via <- cluster$via
  suppressWarnings(system2(via[[1]], c(via[-1], command, args), stdout = TRUE, stderr = FALSE,
                           env = paste0("SLURM_CONF=", cluster$conf)))
}

# Slurm's commands run on the network's head, through nsenter; or here,
# through env.
slurm_commands_via <- function(network) {
  if (is.null(network)) "env" else enter(network, network$hosts[[1]])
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
