# The article's blocked prediction on a real batch scheduler: a one-node
# Slurm cluster of this machine, reached through future.batchtools with the
# article's plan (slurm_plan(), beside the cluster's helpers).

# The sunspot model of demo("sunspots-prediction"), its predict_block() and
# blocks of new points, from the demo's own labelled sections.
sunspot_prediction <- function() {
  skip_if_not_installed("knitr")
  knitr::read_chunk(system.file("demo", "sunspots-prediction.R", package = "Quillmarsh"))
  code <- unlist(knitr::knit_code$get(c("data", "fit", "factorise", "predict-block")))
  env <- new.env(parent = globalenv())
  eval(parse(text = code), env)
  new_points <- seq(1750, 2020, length.out = 20000)
  env$blocks <- split(new_points, ceiling(seq_along(new_points) / 5000))
  env
}

test_that("blocks predicted by Slurm jobs are the one-process result, bit for bit", {
  local_slurm_cluster()
  skip_if_not_installed("future.apply")
  demo <- sunspot_prediction()
  old_plan <- slurm_plan()
  on.exit(future::plan(old_plan), add = TRUE)

  on_jobs <- future.apply::future_lapply(demo$blocks, demo$predict_block, model = demo$model,
                                          future.seed = TRUE)
  # All blocks in one job: one process, as the memory checks need (see the
  # two-worker test).
  in_one_process <- future::value(future::future(
    lapply(demo$blocks, demo$predict_block, model = demo$model),
    packages = "Quillmarsh", seed = TRUE
  ))
  expect_identical(on_jobs, in_one_process)
  expect_identical(lengths(lapply(on_jobs, `[[`, "mean")), lengths(demo$blocks))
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
