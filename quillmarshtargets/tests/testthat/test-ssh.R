# The article's workers on other machines reached over SSH, run against an
# SSH server of the test's own on 127.0.0.1 (helper-ssh.R), whose ssh
# configuration names the two hosts.

test_that("ssh_workers() refuses, at once, hosts that are none, missing, empty or not names", {
  skip_without_engines("crew")
  for (hosts in list(character(), NA_character_, c("host1", NA), "", c("host1", ""), 1:2, list("host1"), NULL)) {
    expect_error(pipeline_code()$ssh_workers(hosts), "`hosts` must be one or more host names, none missing or empty", fixed = TRUE,
                 label = deparse(hosts))
  }
})

test_that("ssh_workers() starts each worker where a host runs fewest for the times it is named: one named twice runs two", {
  skip_without_engines("crew")
  # An ssh that notes its process and host, then stays, as a worker does.
  launches <- withr::local_tempfile()
  fake_ssh <- withr::local_tempfile()
  writeLines(c("#!/bin/sh", 'while [ "$1" != "-R" ]; do shift; done', sprintf('echo "$$ $3" >> %s', launches),
               "exec sleep 300"), fake_ssh)
  Sys.chmod(fake_ssh, "755")
  controller <- pipeline_code()$ssh_workers(c("host1", "host1", "host2"), ssh = fake_ssh)
  controller$start()
  workers <- list()
  withr::defer({
    for (worker in workers) worker$kill()
    controller$terminate()
  })
  host_of <- function(worker) {
    while (!any(startsWith(readLines(launches), paste0(worker$get_pid(), " ")))) Sys.sleep(0.05)
    lines <- readLines(launches)
    sub("^[0-9]+ ", "", lines[startsWith(lines, paste0(worker$get_pid(), " "))])
  }
  launch <- function() {
    worker <- controller$launcher$launch_worker(call = "crew::crew_worker()")
    workers[[length(workers) + 1]] <<- worker
    worker
  }
  first <- lapply(1:3, function(i) launch())
  hosts <- vapply(first, host_of, "")
  expect_identical(sort(hosts), c("host1", "host1", "host2"))
  # Each host's worker ends in turn: the next worker goes where it ran.
  for (host in c("host2", "host1")) {
    ending <- Filter(function(worker) worker$is_alive() && host_of(worker) == host, workers)[[1]]
    ending$kill()
    expect_identical(host_of(launch()), host, label = sprintf("after a worker on %s ended", host))
  }
})

test_that("the article's workers over SSH predict the blocks of one process, bit for bit", {
  ssh_config <- local_sshd()
  for (package in c("future", "future.apply", "parallelly")) skip_if_not_installed(package)
  sunspots <- sunspot_prediction()
  withr::local_options(parallelly.makeNodePSOCK.rshopts = c("-F", ssh_config))
  require_tunnel_back(ssh_config)

  old_plan <- future::plan(future::cluster, workers = c("host1", "host2"))
  on.exit(future::plan(old_plan), add = TRUE)
  over_ssh <- future.apply::future_lapply(sunspots$blocks, sunspots$predict_block, model = sunspots$model,
                                          future.seed = TRUE)
  # All blocks in one worker process, as the memory checks need (see the
  # two-worker test).
  in_one_process <- future::value(future::future(
    lapply(sunspots$blocks, sunspots$predict_block, model = sunspots$model), seed = TRUE
  ))
  expect_identical(over_ssh, in_one_process)
  connections <- future.apply::future_sapply(1:2, function(i) Sys.getenv("SSH_CONNECTION"), future.seed = TRUE)
  expect_match(connections, "^127\\.0\\.0\\.1 [0-9]+ 127\\.0\\.0\\.1 [0-9]+$")
})

test_that("the article's pipeline with its workers on hosts over SSH predicts the one-process result, and leaves none", {
  skip_if_no_engines()
  ssh_config <- local_sshd()
  port <- unique(sub("^ *Port ", "", grep("^ *Port ", readLines(ssh_config), value = TRUE)))
  local_pipeline(points = 6000, block_bytes = 2^21, workers = article_ssh_workers(ssh_config))
  where <- file.path(getwd(), "where-blocks-ran")
  add_pipeline_code("where", c(
    "predict_block_before_noting <- predict_block",
    "predict_block <- function(points, model) {",
    sprintf("  cat(Sys.getenv('SSH_CONNECTION'), grep('^--min-vsize=', commandArgs(), value = TRUE), '\\n', file = %s,",
            deparse(where)),
    "      append = TRUE)",
    "  predict_block_before_noting(points, model)",
    "}"))

  expect_identical(make_pipeline(), all_blocks())
  # Each worker's R started with the article's arguments, through the
  # host's shell.
  min_vsize <- grep("^--min-vsize=", pipeline_code()$worker_r_arguments(2^21), value = TRUE)
  expect_match(readLines(where), sprintf("^127\\.0\\.0\\.1 [0-9]+ 127\\.0\\.0\\.1 %s %s $", port, min_vsize))
  expect_identical(pipeline_prediction(), prediction_in_one_process())
  workers_over_ssh <- function() {
    Filter(function(process) {
      tryCatch(any(grepl("crew::crew_worker", ps::ps_cmdline(process))) &&
                 grepl(sprintf(" %s$", port), ps::ps_environ(process)[["SSH_CONNECTION"]]),
               error = function(e) FALSE)
    }, ps::ps()$ps_handle)
  }
  deadline <- Sys.time() + 60
  while (length(workers_over_ssh()) > 0 && Sys.time() < deadline) Sys.sleep(0.1)
  expect_length(workers_over_ssh(), 0)
})

test_that("with one host that cannot be reached, the run completes on the other and says which host failed and why", {
  skip_if_no_engines()
  ssh_config <- local_sshd()
  closed_port <- parallelly::freePort(ports = 20000:60000)
  config <- readLines(ssh_config)
  of_host2 <- seq_along(config) >= match("Host host2", config)
  config[of_host2] <- sub("^  Port [0-9]+$", paste("  Port", closed_port), config[of_host2])
  writeLines(config, ssh_config)
  local_pipeline(points = 6000, block_bytes = 2^21, workers = article_ssh_workers(ssh_config))
  messages <- withr::local_tempfile()
  targets::tar_make(reporter = "silent", callr_arguments = list(stderr = messages, timeout = 300))
  expect_identical(computed_blocks(), all_blocks())
  expect_identical(pipeline_prediction(), prediction_in_one_process())
  expect_match(readLines(messages), paste0(
    "^a worker started on host2 ended with status 255 before it connected back to this session: ",
    sprintf("ssh: connect to host 127\\.0\\.0\\.1 port %d: Connection refused$", closed_port)), all = FALSE)
})

test_that("a host whose worker fails seconds after its launch, while the other's connects, is named, and the run completes", {
  skip_if_no_engines()
  ssh_config <- local_sshd()
  # An ssh that, the first time, gives up on host2 after a slow login, as
  # to a host far away; otherwise, and to host1, the ssh of the test's SSH
  # server.
  slow_ssh <- withr::local_tempfile()
  failed_once <- withr::local_tempfile()
  writeLines(c("#!/bin/sh",
               sprintf('case " $* " in *" host2 "*) [ -e %s ] || {', failed_once),
               sprintf("  touch %s; sleep 5", failed_once),
               '  echo "ssh: connect to host host2: Connection timed out" >&2; exit 255; };; esac',
               'exec ssh "$@"'), slow_ssh)
  Sys.chmod(slow_ssh, "755")
  local_pipeline(points = 6000, block_bytes = 2^21, workers = c(
    readLines(system.file("templates", "workers-ssh.R", package = "quillmarshtargets")),
    "article_workers <- workers",
    sprintf("workers <- function() article_workers(ssh = c(%s, '-F', %s))", deparse(slow_ssh), deparse(ssh_config))
  ))
  # The blocks wait, for up to two minutes, until the run has named host2.
  messages <- withr::local_tempfile()
  add_pipeline_code("wait-for-host2", c(
    "predict_block_before_waiting <- predict_block",
    "predict_block <- function(points, model) {",
    "  deadline <- Sys.time() + 120",
    sprintf("  while (!any(grepl('started on host2', readLines(%s, warn = FALSE))) && Sys.time() < deadline) {",
            deparse(messages)),
    "    Sys.sleep(0.1)",
    "  }",
    "  predict_block_before_waiting(points, model)",
    "}"))
  targets::tar_make(reporter = "silent", callr_arguments = list(stderr = messages, timeout = 300))
  expect_identical(computed_blocks(), all_blocks())
  expect_identical(pipeline_prediction(), prediction_in_one_process())
  expect_match(readLines(messages), paste0(
    "^a worker started on host2 ended with status 255 before it connected back to this session: ",
    "ssh: connect to host host2: Connection timed out$"), all = FALSE)
})

test_that("workers over SSH that cannot connect back, or log in, on every host end the run at once with each host and its words", {
  skip_if_no_engines()
  ssh_config <- local_sshd(sshd_without_way_back())
  local_pipeline(points = 6000, block_bytes = 2^21, workers = article_ssh_workers(ssh_config))
  # Without the bound, a run would wait for workers that never come: one
  # still going after five minutes fails instead.
  make_pipeline_or_fail <- function() targets::tar_make(reporter = "silent", callr_arguments = list(timeout = 300))
  ended_before_connecting <- function(status, words) {
    sprintf("no worker could connect back to this session: host1 \\(status %d\\): %s; host2 \\(status %d\\): %s",
            status, words, status, words)
  }

  # No way back from the hosts' commands to the tunnel's end there: R's words.
  expect_error(make_pipeline_or_fail(), ended_before_connecting(1, "Error in dial[^;]*"))
  expect_identical(computed_blocks(), integer())

  # An SSH server that refuses to forward: ssh's own words.
  writeLines(article_ssh_workers(local_sshd("AllowTcpForwarding no")), file.path("R", "workers.R"))
  expect_error(make_pipeline_or_fail(), ended_before_connecting(
    255, "Error: remote port forwarding failed for listen port [0-9]+"))
  expect_identical(computed_blocks(), integer())

  # No SSH server at the hosts' port.
  closed_port <- parallelly::freePort(ports = 20000:60000)
  writeLines(sub("^  Port [0-9]+$", paste("  Port", closed_port), readLines(ssh_config)), ssh_config)
  writeLines(article_ssh_workers(ssh_config), file.path("R", "workers.R"))
  expect_error(make_pipeline_or_fail(), ended_before_connecting(
    255, sprintf("ssh: connect to host 127\\.0\\.0\\.1 port %d: Connection refused", closed_port)))
  expect_identical(computed_blocks(), integer())
})

test_that("a worker over SSH killed in its block is launched again, and the run completes, identical", {
  skip_if_no_engines()
  ssh_config <- local_sshd()
  local_pipeline(points = 6000, block_bytes = 2^21, workers = article_ssh_workers(ssh_config))
  targets::tar_make(prediction_branches, reporter = "silent")
  killed <- kill_worker_in_block(4)
  expect_identical(make_pipeline(), all_blocks())
  expect_true(file.exists(killed))
  expect_identical(pipeline_prediction(), prediction_in_one_process())
})

test_that("a worker over SSH stopped in its block, its host still answering: with a time limit, the run stops at it, naming the block", {
  skip_if_no_engines()
  ssh_config <- local_sshd()
  local_pipeline(points = 6000, block_bytes = 2^21, workers = c(
    article_ssh_workers(ssh_config), "hosts_workers <- workers",
    "workers <- function() limit_task_time(hosts_workers(), seconds = 10)"
  ))
  expect_run_stopped_at_limit(seconds = 10)
})
