# The article's blocked prediction on a real batch scheduler: a one-node
# Slurm cluster of this machine, reached through future.batchtools with the
# article's plan (slurm_plan(), beside the cluster's helpers).

test_that("blocks predicted by Slurm jobs are the one-process result, bit for bit", {
  local_slurm_cluster()
  skip_if_not_installed("future.apply")
  sunspots <- sunspot_prediction()
  old_plan <- slurm_plan()
  on.exit(future::plan(old_plan), add = TRUE)

  on_jobs <- future.apply::future_lapply(sunspots$blocks, sunspots$predict_block, model = sunspots$model,
                                          future.seed = TRUE)
  # All blocks in one job: one process, as the memory checks need (see the
  # two-worker test).
  in_one_process <- future::value(future::future(
    lapply(sunspots$blocks, sunspots$predict_block, model = sunspots$model),
    packages = "Quillmarsh", seed = TRUE
  ))
  expect_identical(on_jobs, in_one_process)
  expect_identical(lengths(lapply(on_jobs, `[[`, "mean")), lengths(sunspots$blocks))
})

test_that("an error in a Slurm job reaches the caller as an R error", {
  local_slurm_cluster()
  old_plan <- slurm_plan()
  on.exit(future::plan(old_plan), add = TRUE)

  failing <- future::future(Quillmarsh::rbf_kernel("a", 1, 1, 1))
  error <- tryCatch(future::value(failing), error = identity)
  expect_s3_class(error, "error")
  expect_match(conditionMessage(error), "Not compatible with requested type: [type=character; target=double].",
               fixed = TRUE)
})
