test_that("blocks computed on two worker processes are the one-process result, bit for bit", {
  skip_on_cran()
  skip_if_not_installed("future.apply")
  skip_if_not_installed("parallelly")
  set.seed(8)
  x <- sort(runif(300, 0, 10))
  y <- sin(x) + rnorm(300, sd = 0.1)
  R <- chol(rbf_kernel(x, x, 0.7, 1.5) + diag(0.01, 300))
  weights <- backsolve(R, backsolve(R, y, transpose = TRUE))
  blocks <- split(seq(-1, 11, length.out = 6000), rep(1:6, each = 1000))
  predict_block <- function(points) {
    cross <- Quillmarsh::rbf_kernel(x, points, 0.7, 1.5)
    v <- backsolve(R, cross, transpose = TRUE)
    list(cross = cross, mean = drop(crossprod(cross, weights)), variance = 1.5 - colSums(v * v))
  }

  # Workers that connect back through 127.0.0.1, as workers on other hosts do.
  workers <- parallelly::makeClusterPSOCK(rep("127.0.0.1", 2), master = "127.0.0.1",
                                          rscript_libs = .libPaths())
  on.exit(parallel::stopCluster(workers))
  old_plan <- future::plan(future::cluster, workers = workers)
  on.exit(future::plan(old_plan), add = TRUE)

  # Without future.seed, each future would warn that it generated random
  # numbers: the entry routines' random-number scope seeds a fresh worker.
  expect_silent(on_workers <- future.apply::future_lapply(blocks, predict_block, future.seed = TRUE))
  # All blocks in one worker process: the memory checks run this process
  # under valgrind, which computes colSums()' long-double sums in double.
  in_one_process <- future::value(future::future(lapply(blocks, predict_block), seed = TRUE))
  expect_identical(on_workers, in_one_process)
  expect_identical(
    do.call(cbind, lapply(on_workers, `[[`, "cross")),
    rbf_kernel(x, unlist(blocks, use.names = FALSE), 0.7, 1.5)
  )
})

test_that("the first call in a fresh R process seeds R's random-number generator", {
  child <- run_in_child(function() {
    seeded_before <- exists(".Random.seed", globalenv())
    Quillmarsh::rbf_kernel(1, 2, 1, 1)
    c(before = seeded_before, after = exists(".Random.seed", globalenv()))
  })
  expect_identical(child$value, c(before = FALSE, after = TRUE))
})
