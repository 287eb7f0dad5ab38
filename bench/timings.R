# Times every contender side by side, interleaved round by round, in this one
# process; saves a data frame of medians and per-round ratios. Every peer is
# first checked to compute the same values as Quillmarsh.
#   Rscript bench/timings.R <allocator> <BLAS label> <kernel|loglik|all> <output.rds>
args <- commandArgs(trailingOnly = TRUE)
allocator <- args[[1]]
blas <- args[[2]]
tasks <- args[[3]]
output <- args[[4]]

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

summarise <- function(times, task, size, reference) {
  data.frame(
    allocator = allocator, blas = blas, task = task, size = size, contender = colnames(times),
    median_ms = apply(times, 2, median) * 1000,
    ratio = apply(times[, reference] / times, 2, median),
    row.names = NULL
  )
}

# Stops unless every contender's value equals the reference's, up to rounding,
# in the same shape (kernlab's is a matrix of a class of its own).
require_same_values <- function(contenders, reference, tolerance) {
  expected <- contenders[[reference]]()
  for (name in names(contenders)) {
    value <- contenders[[name]]()
    same <- all.equal(as.vector(value), as.vector(expected), tolerance = tolerance)
    if (!identical(dim(value), dim(expected))) same <- "a different shape"
    if (!isTRUE(same)) stop(name, " differs from ", reference, ": ", paste(same, collapse = "; "))
  }
}

time_kernels <- function() {
  # n, rounds, calls per round
  plans <- list(c(100, 400, 20), c(1000, 40, 1), c(3000, 9, 1), c(6000, 5, 1))
  lapply(plans, function(plan) {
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
    gaupro <- GauPro::k_Gaussian(beta = log10(1 / (2 * length_scale^2)), s2 = variance)
    theta <- 2 * length_scale^2
    cross <- list(
      quillmarsh = function() rbf_kernel(x1, x2, length_scale, variance),
      floor = function() floor_kernel(out, x1, x2, length_scale, variance),
      base_r = function() variance * exp(-outer(x1, x2, "-")^2 / (2 * length_scale^2)),
      kernlab = function() variance * kernlab::kernelMatrix(rbf, X1, X2),
      hetGP = function() variance * hetGP::cov_gen(X1, X2, theta = theta, type = "Gaussian"),
      GauPro = function() gaupro$k(X1, X2)
    )
    same <- list(
      quillmarsh_same = function() rbf_kernel(x1, x1, length_scale, variance),
      base_r_same = function() variance * exp(-outer(x1, x1, "-")^2 / (2 * length_scale^2)),
      hetGP_same = function() variance * hetGP::cov_gen(X1, theta = theta, type = "Gaussian"),
      GauPro_same = function() gaupro$k(X1)
    )
    if (n <= 1000) {
      require_same_values(cross[names(cross) != "floor"], "quillmarsh", 1e-12)
      require_same_values(same, "quillmarsh_same", 1e-12)
    }
    times <- interleaved(c(cross, same), rounds = plan[[2]], reps = plan[[3]])
    rbind(
      summarise(times[, names(cross)], "rbf_kernel", n, "quillmarsh"),
      summarise(times[, names(same)], "rbf_kernel_same", n, "quillmarsh_same"),
      data.frame(allocator = allocator, blas = blas, task = "same_over_two", size = n,
                 contender = "quillmarsh_same", median_ms = NA_real_,
                 ratio = median(times[, "quillmarsh_same"] / times[, "quillmarsh"]))
    )
  })
}

time_logliks <- function() {
  # n, rounds, calls per round
  plans <- list(c(10, 300, 100), c(100, 200, 5), c(1000, 15, 1), c(2000, 5, 1))
  lapply(plans, function(plan) {
    n <- plan[[1]]
    set.seed(n)
    K <- crossprod(matrix(rnorm(n * n), n)) + diag(n)
    y <- rnorm(n)
    mu <- rnorm(n)
    r <- y - mu
    constant <- n / 2 * log(2 * pi)
    contenders <- list(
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
      mvtnorm = function() -mvtnorm::dmvnorm(y, mu, K, log = TRUE) - constant,
      mvnfast = function() -mvnfast::dmvn(y, mu, K, log = TRUE) - constant
    )
    require_same_values(contenders, "quillmarsh", 1e-8)
    parts <- list(
      solve_only = function() solve_only(K, r),
      log_det_only = function() log_det_only(K)
    )
    times <- interleaved(c(contenders, parts), rounds = plan[[2]], reps = plan[[3]])
    summarise(times, "loglik_contrib", n, "quillmarsh")
  })
}

rows <- c(
  if (tasks %in% c("kernel", "all")) time_kernels(),
  if (tasks %in% c("loglik", "all")) time_logliks()
)
saveRDS(do.call(rbind, rows), output)
