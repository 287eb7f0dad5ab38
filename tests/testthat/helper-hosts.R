# Hosts of a network of the calling test's own, on this machine: a network
# namespace for each, with an address in 10.77.0.0/24 on an interface
# plugged into a bridge that lives in one more namespace, the switch. The
# range exists only inside these namespaces; this machine's own network
# sees none of their traffic. The first host is the head, where the test
# runs what a user runs. Everything made is removed when the test ends:
# every process in the namespaces is killed and the namespaces deleted,
# and with them their interfaces and the bridge.
local_network <- function(hosts, env = parent.frame()) {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_daemons_tested()
  if (!is_root()) skip("hosts in network namespaces need root")
  programs <- c("ip", "unshare")
  if (!all(nzchar(Sys.which(programs)))) skip(paste("no", paste(programs[!nzchar(Sys.which(programs))], collapse = " or ")))

  prefix <- sprintf("qm%d", Sys.getpid())
  network <- list(
    hosts = hosts,
    namespaces = stats::setNames(paste(prefix, c("switch", hosts), sep = "-"), c(".switch", hosts)),
    addresses = stats::setNames(sprintf("10.77.0.%d", seq_along(hosts)), hosts),
    ports = stats::setNames(sprintf("%s-%d", prefix, seq_along(hosts)), hosts)
  )
  withr::defer(remove_network(network), envir = env)
  made <- ip("netns", "add", network$namespaces[[".switch"]])
  if (!is.null(made)) skip(paste("a network namespace cannot be made here:", made))
  switch_ns <- network$namespaces[[".switch"]]
  ip_or_fail("-n", switch_ns, "link", "add", "bridge", "type", "bridge")
  ip_or_fail("-n", switch_ns, "link", "set", "bridge", "up")
  for (host in hosts) {
    namespace <- network$namespaces[[host]]
    ip_or_fail("netns", "add", namespace)
    ip_or_fail("-n", switch_ns, "link", "add", network$ports[[host]], "type", "veth", "peer", "eth0", "netns", namespace)
    ip_or_fail("-n", switch_ns, "link", "set", network$ports[[host]], "master", "bridge", "up")
    ip_or_fail("-n", namespace, "address", "add", paste0(network$addresses[[host]], "/24"), "dev", "eth0")
    ip_or_fail("-n", namespace, "link", "set", "eth0", "up")
    ip_or_fail("-n", namespace, "link", "set", "lo", "up")
  }
  network
}

# Runs `command` on `host` of the network, with the host's name as its own
# (uname, Sys.info()), as a processx process.
start_on_host <- function(network, host, command, args = character(), ...) {
  processx::process$new("ip", c(
    "netns", "exec", network$namespaces[[host]], "unshare", "--uts", "--",
    "sh", "-c", 'echo "$0" >/proc/sys/kernel/hostname && exec "$@"', host, command, args
  ), ...)
}

# Pulls the host's cable out of the switch: all its traffic is dropped,
# with no word to either end, as when a host is cut off the network; and
# plugs it in again.
cut_off <- function(network, host) set_port(network, host, "down")
plug_in <- function(network, host) set_port(network, host, "up")
set_port <- function(network, host, state) {
  ip_or_fail("-n", network$namespaces[[".switch"]], "link", "set", network$ports[[host]], state)
}

# Slows the host's link down to `rate` (tc's words, such as "80kbit") each
# way; what comes faster than a second's queue takes is dropped.
slow_down <- function(network, host, rate) {
  if (!nzchar(Sys.which("tc"))) skip("no tc, to slow a host's link down")
  shaper <- c("root", "tbf", "rate", rate, "burst", "4kb", "latency", "1s")
  for (end in list(c(network$namespaces[[host]], "eth0"), c(network$namespaces[[".switch"]], network$ports[[host]]))) {
    shaped <- suppressWarnings(system2("tc", c("-n", end[[1]], "qdisc", "add", "dev", end[[2]], shaper),
                                       stdout = TRUE, stderr = TRUE))
    if (!is.null(attr(shaped, "status"))) skip(paste("a link cannot be slowed down here:", paste(shaped, collapse = " ")))
  }
}

# tar_make() of the pipeline in the working folder, run on the network's
# head as a user runs it there, in a process of its own.
start_pipeline_on_head <- function(network) {
  output <- tempfile("tar-make-", fileext = ".out")
  start_on_host(network, network$hosts[[1]], file.path(R.home("bin"), "Rscript"),
                c("-e", "targets::tar_make(reporter = 'timestamp')"), stdout = output, stderr = "2>&1", cleanup = TRUE)
}

# The run ends by itself, with success, within five minutes: a run still
# going then is killed, and fails the test with what it wrote.
expect_pipeline_ends <- function(run) {
  run$wait(300000)
  still_going <- run$is_alive()
  if (still_going) run$kill()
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

# Makes each block note, when it starts, the address of the host it runs
# on: the server's end of its worker's SSH connection. A block started on
# the host at `hold_on` then waits a minute before it computes.
note_blocks_started <- function(hold_on = "none") {
  dir.create(started <- file.path(getwd(), "blocks-started"))
  add_pipeline_code("started", c(
    "predict_block_before_noting <- predict_block",
    "predict_block <- function(points, model) {",
    "  host <- strsplit(Sys.getenv('SSH_CONNECTION'), ' ')[[1]][3]",
    sprintf("  file.create(tempfile(paste0(host, '-'), tmpdir = %s))", deparse(started)),
    sprintf("  if (identical(host, %s)) Sys.sleep(60)", deparse(hold_on)),
    "  predict_block_before_noting(points, model)",
    "}"))
}
blocks_started_on <- function(address) {
  list.files(file.path(getwd(), "blocks-started"), paste0("^", gsub(".", "[.]", address, fixed = TRUE), "-"))
}

# Kills every process left in the network's namespaces, then deletes them.
remove_network <- function(network) {
  for (namespace in rev(network$namespaces)) {
    pids <- suppressWarnings(system2("ip", c("netns", "pids", namespace), stdout = TRUE, stderr = FALSE))
    for (pid in pids) tools::pskill(as.integer(pid), tools::SIGKILL)
    deadline <- Sys.time() + 30
    while (length(suppressWarnings(system2("ip", c("netns", "pids", namespace), stdout = TRUE, stderr = FALSE))) > 0 &&
           Sys.time() < deadline) {
      Sys.sleep(0.1)
    }
    ip("netns", "delete", namespace)
  }
}

# ip with the arguments given: NULL when it succeeds, its words when not.
ip <- function(...) {
  output <- suppressWarnings(system2("ip", c(...), stdout = TRUE, stderr = TRUE))
  if (is.null(attr(output, "status"))) NULL else paste(output, collapse = " ")
}
ip_or_fail <- function(...) {
  failed <- ip(...)
  if (!is.null(failed)) stop("ip ", paste(c(...), collapse = " "), ": ", failed, call. = FALSE)
}
