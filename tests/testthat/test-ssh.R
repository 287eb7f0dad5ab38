# The article's workers on other machines reached over SSH, run against an
# SSH server of the test's own on 127.0.0.1 (helper-ssh.R), whose ssh
# configuration names the two hosts.

test_that("the article's workers over SSH predict the blocks of one process, bit for bit", {
  ssh_config <- local_sshd()
  for (package in c("future", "future.apply", "parallelly")) skip_if_not_installed(package)
  demo <- sunspot_prediction()
  withr::local_options(parallelly.makeNodePSOCK.rshopts = c("-F", ssh_config))

  old_plan <- future::plan(future::cluster, workers = c("host1", "host2"))
  on.exit(future::plan(old_plan), add = TRUE)
  over_ssh <- future.apply::future_lapply(demo$blocks, demo$predict_block, model = demo$model, future.seed = TRUE)
  # All blocks in one worker process, as the memory checks need (see the
  # two-worker test).
  in_one_process <- future::value(future::future(lapply(demo$blocks, demo$predict_block, model = demo$model),
                                                 seed = TRUE))
  expect_identical(over_ssh, in_one_process)
  connections <- future.apply::future_sapply(1:2, function(i) Sys.getenv("SSH_CONNECTION"), future.seed = TRUE)
  expect_match(connections, "^127\\.0\\.0\\.1 [0-9]+ 127\\.0\\.0\\.1 [0-9]+$")
})
