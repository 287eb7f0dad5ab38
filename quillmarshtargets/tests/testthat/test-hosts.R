# The article's pipeline on hosts of a network of the test's own
# (helper-hosts.R): the head, where tar_make() runs, and two hosts with an
# sshd each, or a Slurm cluster's controller and two nodes. The faults are
# done to the first host while the second works.

test_that("a host cut off the network in its block: the block is computed again on the other host in the same run, identical", {
  skip_if_no_engines()
  network <- local_network(c("head", "host1", "host2"))
  ssh_config <- local_sshd(network = network)
  local_pipeline(points = 6000, block_bytes = 2^21, workers = article_ssh_workers(ssh_config))
  note_blocks_started(hold_on = network$addresses[["host1"]])

  run <- start_pipeline_on_head(network)
  wait_until(function() length(blocks_started_on(network$addresses[["host1"]])) > 0, run)
  cut_off(network, "host1")
  expect_pipeline_ends(run)
  expect_length(blocks_started_on(network$addresses[["host1"]]), 1)
  expect_identical(computed_blocks(), all_blocks())
  expect_identical(pipeline_prediction(), prediction_in_one_process())
})

test_that("a slow or lossy host holds no more than its own block, while the other host computes and keeps the rest", {
  skip_if_no_engines()
  degradations <- list(
    `slowed down to 1 Mbit/s` = function(network) slow_down(network, "host1", "1mbit"),
    `losing 30% of its packets` = function(network) lose_packets(network, "host1", 30)
  )
  for (degradation in names(degradations)) {
    expect_host_holds_only_its_block(degradations[[degradation]], label = degradation)
  }
})

test_that("a Slurm node lost with its jobs: their blocks are computed again on the other node in the same run, identical", {
  skip_if_no_engines()
  network <- local_network(c("head", "ctl", "node1", "node2"))
  cluster <- local_slurm_cluster(network)
  local_pipeline(points = 6000, block_bytes = 2^21, workers = slurm_workers())
  note_blocks_started(hold_on = "node1")

  run <- start_pipeline_on_head(network)
  wait_until(function() length(blocks_started_on("node1")) > 0, run)
  kill_everything_on(network, "node1")
  expect_pipeline_ends(run)
  # Every block started on node1 was lost with it, and node2 computed all.
  expect_length(blocks_started_on("node2"), length(all_blocks()))
  expect_identical(computed_blocks(), all_blocks())
  expect_identical(pipeline_prediction(), prediction_in_one_process())
  expect_identical(slurm_output("squeue", c("-h", "-w", "node2"), cluster), character())
  # Slurm lists the lost node's jobs as running until it finds the node
  # down (SlurmdTimeout, five minutes by default). Marked down, as an
  # administrator would, their jobs end, rather than wait in the queue for
  # another node.
  slurm_output("scontrol", c("update", "NodeName=node1", "State=DOWN", "Reason=lost"), cluster)
  wait_for(function() length(slurm_output("squeue", "-h", cluster)) == 0, "end of the lost node's jobs")
})

test_that("a Slurm node cut off the network in its block: the run stops at the block's time limit, naming it, and the next run computes the rest, identical", {
  skip_if_no_engines()
  network <- local_network(c("head", "ctl", "node1", "node2"))
  cluster <- local_slurm_cluster(network)
  local_pipeline(points = 6000, block_bytes = 2^21, workers = slurm_workers(seconds_per_branch = 30))
  note_blocks_started(hold_on = "node1")

  run <- start_pipeline_on_head(network)
  wait_until(function() length(blocks_started_on("node1")) > 0, run)
  cut_off(network, "node1")
  run$wait(300000)
  expect_false(run$is_alive())
  expect_match(readLines(run$get_output_file()),
               "target prediction_[0-9a-f]+ error: ran for longer than its limit of 30 seconds", all = FALSE)
  progress <- targets::tar_progress()
  completed_first <- progress$name[progress$progress == "completed"]

  # Its workers are lost with it; marked down, as an administrator would,
  # its jobs end, and the next run's go to node2.
  kill_everything_on(network, "node1")
  slurm_output("scontrol", c("update", "NodeName=node1", "State=DOWN", "Reason=lost"), cluster)
  run <- start_pipeline_on_head(network)
  expect_pipeline_ends(run)
  branches <- targets::tar_branch_names(prediction, all_blocks())
  expect_identical(computed_blocks(), which(!branches %in% completed_first))
  expect_identical(pipeline_prediction(), prediction_in_one_process())
})
