# Times every contender side by side, interleaved round by round, in this one
# process; saves a data frame of medians and per-round ratios.
#   Rscript bench/timings.R <allocator label> <output.rds>
args <- commandArgs(trailingOnly = TRUE)
allocator <- args[[1]]
output <- args[[2]]

library(Quillmarsh)
Rcpp::sourceCpp("bench/floor.cpp")
Rcpp::sourceCpp("bench/loglik_parts.cpp")

# Runs every contender `reps` times per round, in a rotating order, for
# `rounds` rounds; returns seconds per call, one row per round.
interleaved <- function(contenders, rounds, reps) {
  for (contender in contenders) contender()
  k <- length(contenders)
  times <- matrix(NA_real_, rounds, k, dimnames = list(NULL, names(contenders)))
  for (round in seq_len(rounds)) {
    for (index in (seq_len(k) + round - 2) %% k + 1) {
      contender <- contenders[[index]]
      start <- bench::hires_time()
      for (rep in seq_len(reps)) contender()
      times[round, index] <- (bench::hires_time() - start) / reps
    }
  }
  times
}

summarise <- function(times, task, size, reference = "quillmarsh") {
  data.frame(
    allocator = allocator, task = task, size = size, contender = colnames(times),
    median_ms = apply(times, 2, median) * 1000,
    ratio = apply(times[, reference] / times, 2, median),
    row.names = NULL
  )
}

kernel_rows <- lapply(list(c(100, 400, 20), c(1000, 40, 1), c(3000, 9, 1)), function(plan) {
  n <- plan[[1]]
  set.seed(n)
  x1 <- runif(n, 0, 10)
  x2 <- runif(n, 0, 10)
  X1 <- as.matrix(x1)
  X2 <- as.matrix(x2)
  length_scale <- 0.8
  variance <- 2
  out <- matrix(0, n, n)
  rbf <- kernlab::rbfdot(sigma = 1 / (2 * length_scale^2))
  times <- interleaved(list(
    quillmarsh = function() rbf_kernel(x1, x2, length_scale, variance),
    quillmarsh_same = function() rbf_kernel(x1, x1, length_scale, variance),
    floor = function() floor_kernel(out, x1, x2, length_scale, variance),
    base_r = function() variance * exp(-outer(x1, x2, "-")^2 / (2 * length_scale^2)),
    kernlab = function() variance * kernlab::kernelMatrix(rbf, X1, X2)
  ), rounds = plan[[2]], reps = plan[[3]])
  rbind(
    summarise(times, "rbf_kernel", n),
    data.frame(allocator = allocator, task = "same_over_two", size = n, contender = "quillmarsh_same",
               median_ms = NA_real_, ratio = median(times[, "quillmarsh_same"] / times[, "quillmarsh"]))
  )
})

loglik_rows <- lapply(list(c(10, 300, 100), c(100, 200, 5), c(1000, 15, 1)), function(plan) {
  n <- plan[[1]]
  set.seed(n)
  K <- crossprod(matrix(rnorm(n * n), n)) + diag(n)
  y <- rnorm(n)
  mu <- rnorm(n)
  r <- y - mu
  times <- interleaved(list(
    quillmarsh = function() loglik_contrib(K, y, mu),
    base_r = function() {
      r <- y - mu
      0.5 * (sum(r * solve(K, r)) + determinant(K)$modulus[[1]])
    },
    cholesky = function() {
      R <- chol(K)
      z <- backsolve(R, y - mu, transpose = TRUE)
      0.5 * sum(z^2) + sum(log(diag(R)))
    },
    mvtnorm = function() -mvtnorm::dmvnorm(y, mu, K, log = TRUE) - n / 2 * log(2 * pi),
    solve_only = function() solve_only(K, r),
    log_det_only = function() log_det_only(K)
  ), rounds = plan[[2]], reps = plan[[3]])
  summarise(times, "loglik_contrib", n)
})

saveRDS(do.call(rbind, c(kernel_rows, loglik_rows)), output)
