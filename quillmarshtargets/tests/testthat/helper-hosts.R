# Hosts of a network of the calling test's own, on this machine: a network
# and host-name namespace for each, held by a process of the test's own,
# with an address in 10.77.0.0/24 on an interface plugged into a bridge that
# lives in one more namespace, the switch. The range exists only inside
# these namespaces; this machine's own network sees none of their traffic.
# The first host is the head, where the test runs what a user runs.
# Everything made is removed when the test ends: every process in the
# namespaces is killed, the holders last, and with them go the namespaces,
# their interfaces and the bridge. A namespace held by a process, rather
# than named in /run/netns, needs no mount, which a chroot may not allow,
# and is gone with its holder, which processx's supervisor kills however
# the test's R ends.
local_network <- function(hosts, env = parent.frame()) {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_daemons_tested()
  if (!is_root()) skip("hosts in network namespaces need root")
  programs <- c("ip", "nsenter", "unshare")
  missing <- programs[!nzchar(Sys.which(programs))]
  if (length(missing) > 0) skip(paste("no", paste(missing, collapse = " or ")))

  prefix <- sprintf("qm%d", Sys.getpid())
  network <- list(
    hosts = hosts,
    addresses = stats::setNames(sprintf("10.77.0.%d", seq_along(hosts)), hosts),
    ports = stats::setNames(sprintf("%s-%d", prefix, seq_along(hosts)), hosts),
    # Filled in as the holders start, so that the network's removal,
    # deferred before them, finds every one.
    holders = new.env()
  )
  withr::defer(remove_network(network), envir = env)
  held <- hold_namespace(network, ".switch")
  if (!is.null(held)) skip(paste("a network namespace cannot be made here:", held))
  on_switch <- function(...) ip_or_fail(..., via = enter(network, ".switch"))
  on_switch("link", "add", "bridge", "type", "bridge")
  on_switch("link", "set", "bridge", "up")
  for (host in hosts) {
    on_host <- function(...) ip_or_fail(..., via = enter(network, host))
    held <- hold_namespace(network, host)
    if (!is.null(held)) stop("the namespace of ", host, " could not be made: ", held, call. = FALSE)
    on_switch("link", "add", network$ports[[host]], "type", "veth", "peer", "eth0",
              "netns", network$holders[[host]]$get_pid())
    on_switch("link", "set", network$ports[[host]], "master", "bridge", "up")
    on_host("address", "add", paste0(network$addresses[[host]], "/24"), "dev", "eth0")
    on_host("link", "set", "eth0", "up")
    on_host("link", "set", "lo", "up")
  }
  network
}

# Starts the process that holds the namespaces of `host` (".switch" for the
# switch), with the host's name as its host name, and waits until it holds
# them: NULL then, or unshare's words if it could not make them.
hold_namespace <- function(network, host) {
  holder <- processx::process$new("unshare", c(
    "--net", "--uts", "--",
    "sh", "-c", 'echo "$0" >/proc/sys/kernel/hostname && exec sleep infinity', sub("^[.]", "", host)
  ), stdout = NULL, stderr = "|", cleanup = TRUE, supervise = TRUE)
  network$holders[[host]] <- holder
  # Once sleep runs, the namespaces are made and named.
  while (holder$is_alive() && !identical(tryCatch(holder$get_name(), error = function(e) ""), "sleep")) {
    Sys.sleep(0.01)
  }
  if (holder$is_alive()) NULL else paste(holder$read_all_error_lines(), collapse = " ")
}

# The command that runs what follows it on `host` of the network (".switch"
# for the switch): in its namespaces, with its host name.
enter <- function(network, host) {
  namespace <- function(kind) sprintf("--%s=/proc/%d/ns/%s", kind, network$holders[[host]]$get_pid(), kind)
  c("nsenter", namespace("net"), namespace("uts"))
}

# Runs `command` on `host` of the network, as a processx process.
start_on_host <- function(network, host, command, args = character(), ...) {
  entered <- enter(network, host)
  processx::process$new(entered[[1]], c(entered[-1], command, args), ...)
}

# Pulls the host's cable out of the switch: all its traffic is dropped,
# with no word to either end, as when a host is cut off the network.
cut_off <- function(network, host) {
  ip_or_fail("link", "set", network$ports[[host]], "down", via = enter(network, ".switch"))
}

# Slows the host's link down to `rate` (tc's words, such as "1mbit") each
# way; what comes faster than a second's queue takes is dropped.
slow_down <- function(network, host, rate) {
  if (!nzchar(Sys.which("tc"))) skip("no tc, to slow a host's link down")
  shaper <- c("root", "tbf", "rate", rate, "burst", "4kb", "latency", "1s")
  for (end in list(c(host, "eth0"), c(".switch", network$ports[[host]]))) {
    tc <- c(enter(network, end[[1]]), "tc", "qdisc", "add", "dev", end[[2]], shaper)
    shaped <- suppressWarnings(system2(tc[[1]], tc[-1], stdout = TRUE, stderr = TRUE))
    if (!is.null(attr(shaped, "status"))) skip(paste("a link cannot be slowed down here:", paste(shaped, collapse = " ")))
  }
}

# Drops `percent` of the host's packets each way, at random, as a lossy
# link does.
lose_packets <- function(network, host, percent) {
  if (!nzchar(Sys.which("nft"))) skip("no nft, to drop a host's packets")
  drop <- sprintf("numgen random mod 100 < %d drop;", percent)
  rules <- c("table inet loss {",
             sprintf("  chain %s { type filter hook %s priority 0; %s }", c("input", "output"), c("input", "output"), drop),
             "}")
  nft <- c(enter(network, host), "nft", "-f", withr::local_tempfile(lines = rules))
  loaded <- suppressWarnings(system2(nft[[1]], nft[-1], stdout = TRUE, stderr = TRUE))
  if (!is.null(attr(loaded, "status"))) skip(paste("a host's packets cannot be dropped here:", paste(loaded, collapse = " ")))
}

# The pipeline on two hosts over SSH, the first degraded by `degrade(network)`
# from the start: the run completes, identical, with fewer blocks on it.
expect_host_holds_only_its_block <- function(degrade, label) {
  network <- local_network(c("head", "host1", "host2"))
  ssh_config <- local_sshd(network = network)
  local_pipeline(points = 6000, block_bytes = 2^21, workers = article_ssh_workers(ssh_config))
  note_blocks_started()
  degrade(network)

  run <- start_pipeline_on_head(network)
  expect_pipeline_ends(run)
  expect_identical(computed_blocks(), all_blocks(), label = label)
  on_host1 <- length(blocks_started_on(network$addresses[["host1"]]))
  expect_lt(on_host1, length(blocks_started_on(network$addresses[["host2"]])), label = label)
  expect_identical(pipeline_prediction(), prediction_in_one_process(), label = label)
}

# tar_make() of the pipeline in the working folder, run on the network's
# head as a user runs it there, in a process of its own.
start_pipeline_on_head <- function(network) {
  output <- tempfile("tar-make-", fileext = ".out")
  start_on_host(network, network$hosts[[1]], file.path(R.home("bin"), "Rscript"),
                c("-e", "targets::tar_make(reporter = 'timestamp')"), stdout = output, stderr = "2>&1", cleanup = TRUE)
}

# The run ends by itself, with success, within five minutes: a run still
# going then is killed, with the process where tar_make() runs the
# pipeline, and fails the test with what it wrote.
expect_pipeline_ends <- function(run) {
  run$wait(300000)
  still_going <- run$is_alive()
  if (still_going) run$kill_tree()
  output <- paste(readLines(run$get_output_file()), collapse = "\n")
  expect_false(still_going, label = paste("a run still going after five minutes:", output))
  expect_identical(run$get_exit_status(), 0L, label = paste("the run's exit status, after", output))
}

# Waits until ready() holds, while the run goes on, for at most five minutes.
wait_until <- function(ready, run) {
  deadline <- Sys.time() + 300
  while (!ready() && run$is_alive() && Sys.time() < deadline) Sys.sleep(0.1)
  expect_true(ready())
}

# Makes each block note, when it starts, the host it runs on: its Slurm
# node's name, or else the address of the server's end of its worker's SSH
# connection. Given a host `hold_on`, a block started there waits a minute
# before it computes, and blocks elsewhere wait until one has started
# there, so that it has one however late its worker comes.
note_blocks_started <- function(hold_on = NULL) {
  dir.create(started <- file.path(getwd(), "blocks-started"))
  add_pipeline_code("started", c(
    "predict_block_before_noting <- predict_block",
    "predict_block <- function(points, model) {",
    "  host <- Sys.getenv('SLURMD_NODENAME', strsplit(Sys.getenv('SSH_CONNECTION'), ' ')[[1]][3])",
    sprintf("  file.create(tempfile(paste0(host, '-'), tmpdir = %s))", deparse(started)),
    if (!is.null(hold_on)) c(
      sprintf("  if (identical(host, %s)) Sys.sleep(60)", deparse(hold_on)),
      sprintf("  while (!any(startsWith(list.files(%s), %s))) Sys.sleep(0.1)", deparse(started),
              deparse(paste0(hold_on, "-")))
    ),
    "  predict_block_before_noting(points, model)",
    "}"))
}
blocks_started_on <- function(host) {
  list.files(file.path(getwd(), "blocks-started"), paste0("^", gsub(".", "[.]", host, fixed = TRUE), "-"))
}

# Kills every process on the host, as when it fails: its daemons and
# whatever they ran. Its holder stays, as the failed host's network card
# does: the host's address is there, with nothing behind it.
kill_everything_on <- function(network, host) {
  kill_processes_in(network$holders[[host]], but_holder = TRUE)
}

# Kills every process in the holder's network namespace, then the holder
# unless `but_holder`. Again and again, until none is left: a process may
# start another just before it is killed. The holder goes last, as once it
# is gone the kernel may give its namespace's number to a new one.
kill_processes_in <- function(holder, but_holder = FALSE) {
  if (!holder$is_alive()) return(invisible())
  others <- function() setdiff(processes_in(holder), holder$get_pid())
  deadline <- Sys.time() + 30
  while (length(left <- others()) > 0 && Sys.time() < deadline) {
    for (pid in left) tools::pskill(pid, tools::SIGKILL)
    Sys.sleep(0.1)
  }
  if (!but_holder) holder$kill()
  invisible()
}

# The process IDs of the processes in the network namespace of a holder
# that is still there (a process that has ended is in none).
processes_in <- function(holder) {
  namespace <- Sys.readlink(sprintf("/proc/%d/ns/net", holder$get_pid()))
  all <- list.files("/proc", pattern = "^[0-9]+$")
  as.integer(all[which(Sys.readlink(file.path("/proc", all, "ns", "net")) == namespace)])
}

# Kills every process in the network's namespaces, which the kernel then
# removes with their interfaces: the hosts first, the switch last.
remove_network <- function(network) {
  for (host in rev(c(".switch", network$hosts))) {
    holder <- network$holders[[host]]
    if (!is.null(holder)) kill_processes_in(holder)
  }
}

# ip with the arguments given, through `via` (enter()'s command) if given:
# NULL when it succeeds, its words when not.
ip <- function(..., via = character()) {
  command <- c(via, "ip", ...)
  output <- suppressWarnings(system2(command[[1]], command[-1], stdout = TRUE, stderr = TRUE))
  if (is.null(attr(output, "status"))) NULL else paste(output, collapse = " ")
}
ip_or_fail <- function(..., via = character()) {
  failed <- ip(..., via = via)
  if (!is.null(failed)) stop("ip ", paste(c(...), collapse = " "), ": ", failed, call. = FALSE)
}
