singular_line <- "\nwarning: solve(): system is singular; attempting approx solution\n"
close_line <- function(rcond) {
  sprintf("\nwarning: solve(): system is close to singular; rcond: %s; attempting approx solution\n", rcond)
}

test_that("known systems give their exact values and warning lines", {
  cases <- list(
    # K, y, mu, value, error console
    list(diag(3), c(1, 2, 3), c(0, 0, 0), 7, ""),
    list(2 * diag(2), c(1, 1), c(0, 0), 0.5 * (1 + 2 * log(2)), ""),
    list(matrix(c(0, 1, 1, 0), 2), c(1, 2), c(0, 0), 2, ""),
    list(matrix(-2), 1, 0, 0.5 * (-0.5 + log(2)), ""),
    list(matrix(1, 2, 2), c(1, 1), c(0, 0), -Inf, singular_line),
    list(matrix(numeric(0), 0, 0), numeric(0), numeric(0), 0, singular_line),
    list(diag(c(1, 1e-17)), c(1, 2), c(0, 0), 0.5 * (1 + log(1e-17)), close_line("1e-17")),
    list(diag(2), c(1, NaN), c(0, 0), NaN, ""),
    list(diag(2), c(1, 2), c(NA, 0), NA_real_, "")
  )
  for (case in cases) {
    printed <- error_console_output(value <- loglik_contrib(case[[1]], case[[2]], case[[3]]))
    expect_identical(printed, case[[5]])
    if (is.na(case[[4]])) expect_true(is.na(value)) else expect_identical(value, case[[4]])
  }
})

test_that("the warning line is not an R warning and goes to the error console only", {
  expect_silent(error_console_output(loglik_contrib(matrix(1, 2, 2), c(1, 1), c(0, 0))))
  child <- run_in_child(function() {
    library(Quillmarsh)
    loglik_contrib(matrix(1, 2, 2), c(1, 1), c(0, 0))
  })
  expect_identical(child$value, -Inf)
  expect_identical(child$stdout, "")
  expect_identical(child$stderr, singular_line)
})

test_that("shape and numerical failures raise the documented errors", {
  cases <- list(
    # K, y, mu, class, message, error console before the error
    list(diag(3), c(1, 2, 3), c(0, 0, 0, 0), "std::logic_error",
         "subtraction: incompatible matrix dimensions: 3x1 and 4x1", ""),
    list(diag(3), c(1, 2), c(0, 0), "std::logic_error",
         "solve(): number of rows in given matrices must be the same", ""),
    list(matrix(c(1, 2, 3, 4, 5, 7), 2, 3), c(1, 2), c(0, 0), "std::logic_error",
         "matrix multiplication: incompatible matrix dimensions: 1x2 and 3x1", ""),
    list(matrix(c(1, NaN, 0, 1), 2), c(1, 2), c(0, 0), "std::runtime_error",
         "solve(): solution not found", singular_line),
    list(matrix(c(1, NA, 0, 1), 2), c(1, 2), c(0, 0), "std::runtime_error",
         "solve(): solution not found", singular_line),
    list(matrix(c(1, Inf, 0, 1), 2), c(1, 2), c(0, 0), "std::runtime_error",
         "solve(): solution not found", NULL)
  )
  for (case in cases) {
    printed <- error_console_output(error <- caught(loglik_contrib(case[[1]], case[[2]], case[[3]])))
    expect_identical(class(error), c(case[[4]], "C++Error", "error", "condition"))
    expect_identical(conditionMessage(error), case[[5]])
    if (is.null(case[[6]])) {
      expect_true(printed %in% c(singular_line, "") || startsWith(printed, "\nwarning: solve(): system is close"))
    } else {
      expect_identical(printed, case[[6]])
    }
  }
})

test_that("an indefinite or non-symmetric K is accepted", {
  K <- matrix(c(1, 3, 2, 1), 2) # determinant -5
  y <- c(0.5, -1)
  expected <- 0.5 * (sum(y * solve(K, y)) + log(5))
  expect_equal(loglik_contrib(K, y, c(0, 0)), expected, tolerance = 1e-14)
})

# Armadillo called directly, the way the routine is defined to call it.
reference <- local({
  code <- '
    // [[Rcpp::depends(RcppArmadillo)]]
    #include <RcppArmadillo.h>
    // [[Rcpp::export]]
    double reference_loglik(const arma::mat& K, const arma::vec& y, const arma::vec& mu) {
      arma::vec r = y - mu;
      arma::vec alpha = arma::solve(K, r);
      double q = arma::as_scalar(arma::trans(r) * alpha);
      double d = 0, s = 0;
      if (!arma::log_det(d, s, K)) d = NAN;
      return 0.5 * (q + d);
    }'
  env <- new.env()
  function(...) {
    if (is.null(env$reference_loglik)) Rcpp::sourceCpp(code = code, env = env)
    env$reference_loglik(...)
  }
})

test_that("values are Armadillo's solve, product and log-determinant, bit for bit", {
  set.seed(2024)
  n <- 40
  spd <- function() crossprod(matrix(rnorm(n * n), n)) + diag(n)
  band <- diag(4, n)
  band[cbind(2:n, 1:(n - 1))] <- 1
  band[cbind(1:(n - 1), 2:n)] <- -1.5
  matrices <- list(
    general = matrix(rnorm(n * n), n),
    symmetric_positive_definite = spd(),
    upper_triangular = spd() * upper.tri(diag(n), diag = TRUE),
    lower_triangular = spd() * lower.tri(diag(n), diag = TRUE),
    banded = band,
    ill_conditioned = 1 / outer(1:12, 1:12, "+") # Hilbert-like: the approximate solution
  )
  for (name in names(matrices)) {
    K <- matrices[[name]]
    y <- rnorm(nrow(K))
    mu <- rnorm(nrow(K))
    # Only the package rewords Armadillo's warning, so compare whether one
    # was written, not its text.
    warned <- nzchar(error_console_output(expected <- reference(K, y, mu)))
    expect_identical(nzchar(error_console_output(actual <- loglik_contrib(K, y, mu))), warned)
    expect_identical(actual, expected, label = name)
  }
})

test_that("for symmetric positive-definite K it is the Gaussian negative log-density without its constant", {
  set.seed(99)
  for (n in c(1, 5, 60)) {
    K <- crossprod(matrix(rnorm(n * n), n)) + diag(0.5, n)
    y <- rnorm(n)
    mu <- rnorm(n)
    r <- y - mu
    value <- loglik_contrib(K, y, mu)
    base <- 0.5 * (sum(r * solve(K, r)) + determinant(K)$modulus[[1]])
    density <- -mvtnorm::dmvnorm(y, mu, K, log = TRUE) - n / 2 * log(2 * pi)
    expect_equal(value, base, tolerance = 1e-10)
    expect_equal(value, density, tolerance = 1e-10)
  }
})
