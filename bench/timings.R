# One repetition of make bench, in a fresh process: times the contenders
# given for one task and size, interleaved round by round, and saves each
# contender's median seconds per call over the rounds, with the share of the
# machine's CPU time that other guests of the host took meanwhile (steal) and
# the load average. With `fresh`, one contender is called once at this size,
# after a warm-up on ten points: its result is the first large allocation of
# the process, so it lands in memory that the system hands over afresh.
# `check` first checks that every peer gives Quillmarsh's values.
#   Rscript bench/timings.R <kernel|loglik> <n> <contender,...> <rounds> <calls per round> <check|fresh|plain> <output.rds>
args <- commandArgs(trailingOnly = TRUE)
task <- args[[1]]
n <- as.numeric(args[[2]])
wanted <- strsplit(args[[3]], ",")[[1]]
rounds <- as.integer(args[[4]])
calls <- as.integer(args[[5]])
mode <- args[[6]]
output <- args[[7]]

library(Quillmarsh)
# Compiled once, then loaded from the cache by every later repetition.
compiled <- function(file) Rcpp::sourceCpp(file, cacheDir = "scratch/bench-cpp")

# Contenders for the n x n kernel of two vectors (and of one vector passed
# twice, the `_same` ones); only the wanted ones are built, so that no other
# memory is touched beforehand.
kernel_contenders <- function(n) {
  set.seed(n)
  x1 <- runif(n, 0, 10)
  x2 <- runif(n, 0, 10)
  X1 <- as.matrix(x1)
  X2 <- as.matrix(x2)
  length_scale <- 0.8
  variance <- 2
  theta <- 2 * length_scale^2
  all <- list(
    quillmarsh = function() function() rbf_kernel(x1, x2, length_scale, variance),
    floor = function() {
      compiled("bench/floor.cpp")
      out <- matrix(0, n, n)
      function() floor_kernel(out, x1, x2, length_scale, variance)
    },
    base_r = function() function() variance * exp(-outer(x1, x2, "-")^2 / (2 * length_scale^2)),
    kernlab = function() {
      rbf <- kernlab::rbfdot(sigma = 1 / (2 * length_scale^2))
      function() variance * kernlab::kernelMatrix(rbf, X1, X2)
    },
    hetGP = function() function() variance * hetGP::cov_gen(X1, X2, theta = theta, type = "Gaussian"),
    GauPro = function() {
      gaupro <- GauPro::k_Gaussian(beta = log10(1 / theta), s2 = variance)
      function() gaupro$k(X1, X2)
    },
    quillmarsh_same = function() function() rbf_kernel(x1, x1, length_scale, variance),
    base_r_same = function() function() variance * exp(-outer(x1, x1, "-")^2 / (2 * length_scale^2)),
    hetGP_same = function() function() variance * hetGP::cov_gen(X1, theta = theta, type = "Gaussian"),
    GauPro_same = function() {
      gaupro <- GauPro::k_Gaussian(beta = log10(1 / theta), s2 = variance)
      function() gaupro$k(X1)
    }
  )
  lapply(all[wanted], function(make) make())
}

# Contenders for one observation's negative log-likelihood with a symmetric
# positive-definite n x n K, and Armadillo's two factorisations on their own.
loglik_contenders <- function(n) {
  set.seed(n)
  K <- crossprod(matrix(rnorm(n * n), n)) + diag(n)
  y <- rnorm(n)
  mu <- rnorm(n)
  r <- y - mu
  constant <- n / 2 * log(2 * pi)
  all <- list(
    quillmarsh = function() function() loglik_contrib(K, y, mu),
    base_r = function() function() {
      r <- y - mu
      0.5 * (sum(r * solve(K, r)) + determinant(K)$modulus[[1]])
    },
    cholesky = function() function() {
      R <- chol(K)
      z <- backsolve(R, y - mu, transpose = TRUE)
      0.5 * sum(z^2) + sum(log(diag(R)))
    },
    mvtnorm = function() function() -mvtnorm::dmvnorm(y, mu, K, log = TRUE) - constant,
    mvnfast = function() function() -mvnfast::dmvn(y, mu, K, log = TRUE) - constant,
    solve_only = function() {
      compiled("bench/loglik_parts.cpp")
      function() solve_only(K, r)
    },
    log_det_only = function() {
      compiled("bench/loglik_parts.cpp")
      function() log_det_only(K)
    }
  )
  lapply(all[wanted], function(make) make())
}

contenders_of <- switch(task, kernel = kernel_contenders, loglik = loglik_contenders)

# Stops unless every contender but the floor and the factorisations gives
# Quillmarsh's value (for one vector passed twice, quillmarsh_same's), up to
# rounding, in the same shape (kernlab's is a matrix of a class of its own).
require_same_values <- function(contenders) {
  tolerance <- if (task == "kernel") 1e-12 else 1e-8
  for (name in setdiff(names(contenders), c("floor", "solve_only", "log_det_only"))) {
    reference <- if (grepl("_same$", name)) "quillmarsh_same" else "quillmarsh"
    expected <- contenders[[reference]]()
    value <- contenders[[name]]()
    same <- all.equal(as.vector(value), as.vector(expected), tolerance = tolerance)
    if (!identical(dim(value), dim(expected))) same <- "a different shape"
    if (!isTRUE(same)) stop(name, " differs from ", reference, ": ", paste(same, collapse = "; "))
  }
}

# Runs every contender `calls` times per round, in a rotating order, for
# `rounds` rounds; returns each contender's median seconds per call. At large
# n, R's garbage is collected untimed before each contender's calls:
# otherwise a call pays for collecting what others left, at a cost that
# depends on every package loaded (GauPro's kernel of one vector at 1000
# points took 31 ms alone in a process, 4.6 ms among all contenders, 3.4 ms
# either way with this).
interleaved <- function(contenders) {
  k <- length(contenders)
  times <- matrix(NA_real_, rounds, k, dimnames = list(NULL, names(contenders)))
  for (round in seq_len(rounds)) {
    for (index in (seq_len(k) + round - 2) %% k + 1) {
      contender <- contenders[[index]]
      if (n >= 1000) invisible(gc())
      start <- bench::hires_time()
      for (call in seq_len(calls)) contender()
      times[round, index] <- (bench::hires_time() - start) / calls
    }
  }
  apply(times, 2, median)
}

# CPU time that the host gave to other guests, and all CPU time, so far.
cpu_steal <- function() {
  jiffies <- as.numeric(strsplit(readLines("/proc/stat", n = 1), " +")[[1]][-1])
  c(steal = jiffies[[8]], total = sum(jiffies[1:8]))
}

# A warm-up loads each contender's code. A kernel with memory kept warms up
# at full size, so that its memory is already the process's.
contenders <- contenders_of(n)
warm_ups <- if (mode == "fresh" || task == "loglik") contenders_of(10) else contenders
for (warm_up in warm_ups) warm_up()
if (mode == "check") require_same_values(contenders)
invisible(gc())
before <- cpu_steal()
seconds <- interleaved(contenders)
after <- cpu_steal()
saveRDS(data.frame(
  contender = names(seconds), seconds = unname(seconds),
  steal = unname((after[["steal"]] - before[["steal"]]) / max(after[["total"]] - before[["total"]], 1)),
  load = as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][[1]])
), output)
