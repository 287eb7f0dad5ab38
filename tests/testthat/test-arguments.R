type_message <- function(type) {
  sprintf("Not compatible with requested type: [type=%s; target=double].", type)
}
extent_message <- function(extent) {
  sprintf("Expecting a single value: [extent=%d].", extent)
}

# Which call Rcpp records, if any, is Rcpp's business.
expect_cpp_error <- function(error, class, message) {
  expect_identical(class(error), c(class, "C++Error", "error", "condition"))
  expect_identical(names(error), c("message", "call", "cppstack"))
  expect_identical(conditionMessage(error), message)
  expect_true(is.null(conditionCall(error)) || is.call(conditionCall(error)))
}

test_that("bad arguments fail with the conversion's class and message", {
  not_compatible <- "Rcpp::not_compatible"
  cases <- list(
    # The first failing argument, in argument order, is the one reported;
    # of the scalars, length is tested before type.
    list("rbf_kernel", list("a", 1, 1, 1), not_compatible, type_message("character")),
    list("rbf_kernel", list(NULL, 1, 1, 1), not_compatible, type_message("NULL")),
    list("rbf_kernel", list(list(1), 1, 1, 1), not_compatible, type_message("list")),
    list("rbf_kernel", list(globalenv(), 1, 1, 1), not_compatible, type_message("environment")),
    list("rbf_kernel", list(sum, 1, 1, 1), not_compatible, type_message("builtin")),
    list("rbf_kernel", list(quote(x), 1, 1, 1), not_compatible, type_message("symbol")),
    list("rbf_kernel", list(1, NULL, "a", 1:2), not_compatible, type_message("NULL")),
    list("rbf_kernel", list("a", NULL, 1:2, 1), not_compatible, type_message("character")),
    list("rbf_kernel", list(1, 1, c(1, 2), 1), not_compatible, extent_message(2)),
    list("rbf_kernel", list(1, 1, NULL, 1), not_compatible, extent_message(0)),
    list("rbf_kernel", list(1, 1, numeric(0), 1), not_compatible, extent_message(0)),
    list("rbf_kernel", list(1, 1, c("a", "b"), 1), not_compatible, extent_message(2)),
    list("rbf_kernel", list(1, 1, "a", 1), not_compatible, type_message("character")),
    list("rbf_kernel", list(1, 1, list(1), 1), not_compatible, type_message("list")),
    list("rbf_kernel", list(1, 1, 1:2, "a"), not_compatible, extent_message(2)),
    list("rbf_kernel", list(1, 1, "a", 1:2), not_compatible, type_message("character")),
    list("rbf_kernel", list(1, 1, 1, 1:3), not_compatible, extent_message(3)),
    list("loglik_contrib", list(c(1, 2), 1, 1), "Rcpp::not_a_matrix", "Not a matrix."),
    list("loglik_contrib", list(array(1, c(1, 1, 1)), 1, 1), "Rcpp::not_a_matrix", "Not a matrix."),
    list("loglik_contrib", list(matrix("a"), 1, 1), not_compatible, type_message("character")),
    list("loglik_contrib", list(data.frame(a = 1), 1, 1), not_compatible, type_message("list")),
    list("loglik_contrib", list(NULL, 1, 1), not_compatible, type_message("NULL")),
    list("loglik_contrib", list(1, "a", NULL), "Rcpp::not_a_matrix", "Not a matrix."),
    list("loglik_contrib", list(diag(1), NULL, "a"), not_compatible, type_message("NULL")),
    list("loglik_contrib", list(diag(1), 1, "a"), not_compatible, type_message("character"))
  )
  for (case in cases) {
    error <- caught(do.call(case[[1]], case[[2]], quote = TRUE))
    expect_cpp_error(error, case[[3]], case[[4]])
  }
})

test_that("a vector longer than 2^32 - 1 is refused without being expanded", {
  too_long <- 1:(2^32 + 1)
  message <- "vector argument has 4294967297 elements; at most 4294967295 (2^32 - 1) are supported"
  expect_cpp_error(caught(rbf_kernel(too_long, 1, 1, 1)), "std::logic_error", message)
  expect_cpp_error(caught(rbf_kernel(1, too_long, 1, 1)), "std::logic_error", message)
  expect_cpp_error(caught(loglik_contrib(diag(1), 1, too_long)), "std::logic_error", message)
  # A type that cannot become double keeps its own error, whatever its length.
  expect_cpp_error(caught(rbf_kernel(list(), 1, 1, 1)), "Rcpp::not_compatible",
                   type_message("list"))
})

test_that("logical, integer, complex and raw arguments are coerced to double", {
  x <- c(0, 1, 3)
  expected <- rbf_kernel(x, c(1, 2), 2, 1)
  coerced <- list(
    list(c(0L, 1L, 3L), c(FALSE, TRUE) + 1L, 2L, TRUE),
    list(complex(real = x), as.raw(1:2), 2 + 0i, as.raw(1)),
    list(matrix(x, 3, 1), matrix(c(1, 2), 1, 2), matrix(2), c(scale = 1))
  )
  for (args in coerced) {
    expect_identical(do.call(rbf_kernel, args), expected)
  }
  expect_identical(rbf_kernel(c(FALSE, TRUE), 1, 1, 1), rbf_kernel(c(0, 1), 1, 1, 1))
  expect_identical(rbf_kernel(factor(c("b", "a")), 1, 1, 1), rbf_kernel(c(2, 1), 1, 1, 1))

  K <- matrix(c(2L, 1L, 1L, 2L), 2)
  expect_identical(
    loglik_contrib(K, c(1L, 0L), c(FALSE, TRUE)),
    loglik_contrib(K + 0, c(1, 0), c(0, 1))
  )
  expect_identical(loglik_contrib(matrix(TRUE), as.raw(2), 0i), 2)
})

test_that("R's own coercion warnings apply", {
  expect_warning(
    rbf_kernel(complex(real = 1, imaginary = 1), 1, 1, 1),
    "imaginary parts discarded"
  )
})

test_that("errors are signalled from the base environment's stop", {
  assign("stop", function(...) "intercepted", envir = globalenv())
  on.exit(rm("stop", envir = globalenv()))
  expect_s3_class(caught(rbf_kernel("a", 1, 1, 1)), "Rcpp::not_compatible")
})

test_that("a failed call leaves nothing behind", {
  set.seed(11)
  expected_draw <- runif(1)
  before <- rbf_kernel(c(0, 1), c(1, 5), 1.5, 2)

  set.seed(11)
  caught(rbf_kernel(1, 1, "a", 1))
  caught(rbf_kernel(1:65536, 1:65536, 1, 1))
  caught(loglik_contrib(diag(2), c(1, 2), c(1, 2, 3)))
  expect_identical(runif(1), expected_draw)
  expect_identical(rbf_kernel(c(0, 1), c(1, 5), 1.5, 2), before)
})

test_that("arguments are never changed", {
  x1 <- c(a = 0.5, b = -1, c = NA)
  x2 <- matrix(c(2, 3, NaN, Inf), 2)
  K <- matrix(c(4, 1, 1, 3), 2)
  y <- c(1, 2)
  mu <- c(0.5, NA)
  arguments <- list(x1, x2, K, y, mu)
  snapshot <- lapply(arguments, serialize, connection = NULL)

  rbf_kernel(x1, x2, 0.7, 2)
  rbf_kernel(x1, x1, 0.7, 2)
  loglik_contrib(K, y, mu)
  caught(loglik_contrib(K, y, c(mu, 1)))
  caught(rbf_kernel(x1, x2, "a", 1))

  expect_identical(lapply(list(x1, x2, K, y, mu), serialize, connection = NULL), snapshot)
})
