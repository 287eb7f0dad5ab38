type_message <- function(type) {
  sprintf("Not compatible with requested type: [type=%s; target=double].", type)
}
extent_message <- function(extent) {
  sprintf("Expecting a single value: [extent=%d].", extent)
}

# Which call Rcpp records, if any, is Rcpp's business.
expect_cpp_error <- function(error, class, message, label = NULL) {
  expect_identical(class(error), c(class, "C++Error", "error", "condition"), label = label)
  expect_identical(names(error), c("message", "call", "cppstack"), label = label)
  expect_identical(conditionMessage(error), message, label = label)
  expect_true(is.null(conditionCall(error)) || is.call(conditionCall(error)), label = label)
}

test_that("bad arguments fail with the conversion's class and message", {
  not_compatible <- "Rcpp::not_compatible"
  cases <- list(
    # The first failing argument, in argument order, is the one reported;
    # of the scalars, length is tested before type.
    list(fun = "rbf_kernel", args = list("a", 1, 1, 1), class = not_compatible, message = type_message("character")),
    list(fun = "rbf_kernel", args = list(NULL, 1, 1, 1), class = not_compatible, message = type_message("NULL")),
    list(fun = "rbf_kernel", args = list(list(1), 1, 1, 1), class = not_compatible, message = type_message("list")),
    list(fun = "rbf_kernel", args = list(globalenv(), 1, 1, 1), class = not_compatible, message = type_message("environment")),
    list(fun = "rbf_kernel", args = list(sum, 1, 1, 1), class = not_compatible, message = type_message("builtin")),
    list(fun = "rbf_kernel", args = list(quote(x), 1, 1, 1), class = not_compatible, message = type_message("symbol")),
    list(fun = "rbf_kernel", args = list(1, NULL, "a", 1:2), class = not_compatible, message = type_message("NULL")),
    list(fun = "rbf_kernel", args = list("a", NULL, 1:2, 1), class = not_compatible, message = type_message("character")),
    list(fun = "rbf_kernel", args = list(1, 1, c(1, 2), 1), class = not_compatible, message = extent_message(2)),
    list(fun = "rbf_kernel", args = list(1, 1, NULL, 1), class = not_compatible, message = extent_message(0)),
    list(fun = "rbf_kernel", args = list(1, 1, numeric(0), 1), class = not_compatible, message = extent_message(0)),
    list(fun = "rbf_kernel", args = list(1, 1, c("a", "b"), 1), class = not_compatible, message = extent_message(2)),
    list(fun = "rbf_kernel", args = list(1, 1, "a", 1), class = not_compatible, message = type_message("character")),
    list(fun = "rbf_kernel", args = list(1, 1, list(1), 1), class = not_compatible, message = type_message("list")),
    list(fun = "rbf_kernel", args = list(1, 1, 1:2, "a"), class = not_compatible, message = extent_message(2)),
    list(fun = "rbf_kernel", args = list(1, 1, "a", 1:2), class = not_compatible, message = type_message("character")),
    list(fun = "rbf_kernel", args = list(1, 1, 1, 1:3), class = not_compatible, message = extent_message(3)),
    list(fun = "loglik_contrib", args = list(c(1, 2), 1, 1), class = "Rcpp::not_a_matrix", message = "Not a matrix."),
    list(fun = "loglik_contrib", args = list(array(1, c(1, 1, 1)), 1, 1), class = "Rcpp::not_a_matrix", message = "Not a matrix."),
    list(fun = "loglik_contrib", args = list(matrix("a"), 1, 1), class = not_compatible, message = type_message("character")),
    list(fun = "loglik_contrib", args = list(data.frame(a = 1), 1, 1), class = not_compatible, message = type_message("list")),
    list(fun = "loglik_contrib", args = list(NULL, 1, 1), class = not_compatible, message = type_message("NULL")),
    list(fun = "loglik_contrib", args = list(1, "a", NULL), class = "Rcpp::not_a_matrix", message = "Not a matrix."),
    list(fun = "loglik_contrib", args = list(diag(1), NULL, "a"), class = not_compatible, message = type_message("NULL")),
    list(fun = "loglik_contrib", args = list(diag(1), 1, "a"), class = not_compatible, message = type_message("character"))
  )
  for (case in cases) {
    label <- deparse1(as.call(c(as.name(case$fun), case$args)))
    error <- caught(do.call(case$fun, case$args, quote = TRUE))
    expect_cpp_error(error, case$class, case$message, label = label)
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
