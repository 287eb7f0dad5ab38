# Hosts of a network of the calling test's own, on this machine: a network
# namespace for each, with an address in 10.77.0.0/24 on an interface
# plugged into a bridge that lives in one more namespace, the switch. The
# range exists only inside these namespaces; this machine's own network
# sees none of their traffic. The first host is the head, where the test
# runs what a user runs. Everything made is removed when the test ends:
# every process in the namespaces is killed and the namespaces deleted,
# and with them their interfaces and the bridge. Commands enter a namespace
# with nsenter, which works in a chroot too, where `ip netns exec` and
# `ip -n` fail (they remount the root folder, which is no mount there).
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
    namespaces = stats::setNames(paste(prefix, c("switch", hosts), sep = "-"), c(".switch", hosts)),
    addresses = stats::setNames(sprintf("10.77.0.%d", seq_along(hosts)), hosts),
    ports = stats::setNames(sprintf("%s-%d", prefix, seq_along(hosts)), hosts)
  )
  local_netns_folder(env)
  withr::defer(remove_network(network), envir = env)
  made <- ip("netns", "add", network$namespaces[[".switch"]])
  if (!is.null(made)) skip(paste("a network namespace cannot be made here:", made))
  on_switch <- function(...) ip_or_fail(..., via = enter(network, ".switch"))
  on_switch("link", "add", "bridge", "type", "bridge")
  on_switch("link", "set", "bridge", "up")
  for (host in hosts) {
    on_host <- function(...) ip_or_fail(..., via = enter(network, host))
    ip_or_fail("netns", "add", network$namespaces[[host]])
    on_switch("link", "add", network$ports[[host]], "type", "veth", "peer", "eth0", "netns", network$namespaces[[host]])
    on_switch("link", "set", network$ports[[host]], "master", "bridge", "up")
    on_host("address", "add", paste0(network$addresses[[host]], "/24"), "dev", "eth0")
    on_host("link", "set", "eth0", "up")
    on_host("link", "set", "lo", "up")
  }
  network
}

# `ip netns add` makes /run/netns, where it keeps the namespaces, a mount of
# its own the first time; this undoes that when the test ends, if it did.
local_netns_folder <- function(env) {
  folder <- "/run/netns"
  existed <- dir.exists(folder)
  mounted <- system2("mountpoint", c("-q", folder)) == 0
  withr::defer({
    if (!mounted) system2("umount", folder, stdout = FALSE, stderr = FALSE)
    if (!existed) unlink(folder, recursive = TRUE)
  }, envir = env)
}

# The command that runs what follows it in the network namespace of `host`
# (".switch" for the switch).
enter <- function(network, host) {
  c("nsenter", paste0("--net=", file.path("/run/netns", network$namespaces[[host]])))
}

# Runs `command` on `host` of the network, with the host's name as its own
# (uname, Sys.info()), as a processx process.
start_on_host <- function(network, host, command, args = character(), ...) {
  entered <- enter(network, host)
  processx::process$new(entered[[1]], c(
    entered[-1], "unshare", "--uts", "--",
    "sh", "-c", 'echo "$0" >/proc/sys/kernel/hostname && exec "$@"', host, command, args
  ), ...)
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
# whatever they ran.
kill_everything_on <- function(network, host) kill_everything_in(network$namespaces[[host]])

# Again and again, until none is left: a process may start another just
# before it is killed.
kill_everything_in <- function(namespace) {
  pids <- function() suppressWarnings(system2("ip", c("netns", "pids", namespace), stdout = TRUE, stderr = FALSE))
  deadline <- Sys.time() + 30
  while (length(left <- pids()) > 0 && Sys.time() < deadline) {
    for (pid in left) tools::pskill(as.integer(pid), tools::SIGKILL)
    Sys.sleep(0.1)
  }
}

# Kills every process left in the network's namespaces, then deletes them.
remove_network <- function(network) {
  for (namespace in rev(network$namespaces)) {
    kill_everything_in(namespace)
    ip("netns", "delete", namespace)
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
