singular_line <- "\nwarning: solve(): system is singular; attempting approx solution\n"
close_line <- function(rcond) {
  sprintf("\nwarning: solve(): system is close to singular; rcond: %s; attempting approx solution\n", rcond)
}

test_that("known systems give their exact values and warning lines", {
  cases <- list(
    list(name = "identity", K = diag(3), y = c(1, 2, 3), mu = c(0, 0, 0), value = 7, console = ""),
    list(name = "scaled identity", K = 2 * diag(2), y = c(1, 1), mu = c(0, 0),
         value = 0.5 * (1 + 2 * log(2)), console = ""),
    list(name = "negative determinant", K = matrix(c(0, 1, 1, 0), 2), y = c(1, 2), mu = c(0, 0),
         value = 2, console = ""),
    list(name = "negative 1 x 1", K = matrix(-2), y = 1, mu = 0, value = 0.5 * (-0.5 + log(2)),
         console = ""),
    list(name = "singular", K = matrix(1, 2, 2), y = c(1, 1), mu = c(0, 0), value = -Inf,
         console = singular_line),
    list(name = "empty", K = matrix(numeric(0), 0, 0), y = numeric(0), mu = numeric(0), value = 0,
         console = singular_line),
    list(name = "close to singular", K = diag(c(1, 1e-17)), y = c(1, 2), mu = c(0, 0),
         value = 0.5 * (1 + log(1e-17)), console = close_line("1e-17")),
    list(name = "NaN in y", K = diag(2), y = c(1, NaN), mu = c(0, 0), value = NaN, console = ""),
    list(name = "NA in mu", K = diag(2), y = c(1, 2), mu = c(NA, 0), value = NA_real_, console = "")
  )
  for (case in cases) {
    printed <- error_console_output(value <- loglik_contrib(case$K, case$y, case$mu))
    expect_identical(printed, case$console, label = case$name)
    if (is.na(case$value)) {
      expect_true(is.na(value), label = case$name)
    } else {
      expect_identical(value, case$value, label = case$name)
    }
  }
})

test_that("every known Armadillo wording of the near-singular warning is written the documented way", {
  skip_on_cran()
  header_dir <- normalizePath(test_path("..", "..", "src"), mustWork = FALSE)
  skip_if_not(file.exists(file.path(header_dir, "arma_warning_stream.h")), "package sources not beside the tests")
  skip_if_not_installed("withr")
  skip_if_not_installed("RcppArmadillo")
  withr::local_envvar(PKG_CPPFLAGS = paste0("-I", header_dir))
  env <- new.env()
  Rcpp::sourceCpp(test_path("fixtures", "arma_warning.cpp"), env = env)
  wordings <- c(
    `Armadillo 12.0.1` = "solve(): system is singular (rcond: 1.38778e-17); attempting approx solution",
    `Armadillo 15.2.x` = "solve(): system is singular; rcond: 1.38778e-17; attempting approx solution",
    documented = "solve(): system is close to singular; rcond: 1.38778e-17; attempting approx solution"
  )
  for (name in names(wordings)) {
    printed <- error_console_output(env$write_arma_warning(wordings[[name]]))
    expect_identical(printed, close_line("1.38778e-17"), label = name)
  }
  printed <- error_console_output(env$write_arma_warning("solve(): system is singular; attempting approx solution"))
  expect_identical(printed, singular_line, label = "exactly singular")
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
    list(name = "y and mu differ in length", K = diag(3), y = c(1, 2, 3), mu = c(0, 0, 0, 0),
         class = "std::logic_error",
         message = "subtraction: incompatible matrix dimensions: 3x1 and 4x1", console = ""),
    list(name = "K and y differ in rows", K = diag(3), y = c(1, 2), mu = c(0, 0),
         class = "std::logic_error",
         message = "solve(): number of rows in given matrices must be the same", console = ""),
    list(name = "K not square", K = matrix(c(1, 2, 3, 4, 5, 7), 2, 3), y = c(1, 2), mu = c(0, 0),
         class = "std::logic_error",
         message = "matrix multiplication: incompatible matrix dimensions: 1x2 and 3x1", console = ""),
    list(name = "NaN in K", K = matrix(c(1, NaN, 0, 1), 2), y = c(1, 2), mu = c(0, 0),
         class = "std::runtime_error", message = "solve(): solution not found", console = singular_line),
    list(name = "NA in K", K = matrix(c(1, NA, 0, 1), 2), y = c(1, 2), mu = c(0, 0),
         class = "std::runtime_error", message = "solve(): solution not found", console = singular_line),
    # Which warning line, if any, comes before the error depends on LAPACK's
    # condition estimate for a matrix with an infinite element.
    list(name = "Inf in K", K = matrix(c(1, Inf, 0, 1), 2), y = c(1, 2), mu = c(0, 0),
         class = "std::runtime_error", message = "solve(): solution not found", console = NULL)
  )
  for (case in cases) {
    printed <- error_console_output(error <- caught(loglik_contrib(case$K, case$y, case$mu)))
    expect_identical(class(error), c(case$class, "C++Error", "error", "condition"), label = case$name)
    expect_identical(conditionMessage(error), case$message, label = case$name)
    if (is.null(case$console)) {
      expect_true(printed %in% c(singular_line, "") || startsWith(printed, "\nwarning: solve(): system is close"),
                  label = case$name)
    } else {
      expect_identical(printed, case$console, label = case$name)
    }
  }
})

test_that("an indefinite or non-symmetric K is accepted", {
  K <- matrix(c(1, 3, 2, 1), 2) # determinant -5
  y <- c(0.5, -1)
  expected <- 0.5 * (sum(y * solve(K, y)) + log(5))
  expect_equal(loglik_contrib(K, y, c(0, 0)), expected, tolerance = 1e-14)
})

reference <- function(...) fixture("reference_loglik.cpp")$reference_loglik(...)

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
  skip_if_not_installed("mvtnorm")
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
