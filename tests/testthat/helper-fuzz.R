# Hostile arguments for both functions, drawn at random, and a driver that
# checks what every call does: R survives, the outcome is a value of the
# documented form or a "C++Error" condition, and the arguments are bitwise
# unchanged.

fuzz_pool <- function() {
  specials <- c(NA, NaN, Inf, -Inf, 0, -0, 5e-324, 2.225e-308, 1e308, -1e308, 1)
  numeric_vectors <- list(
    numeric(0), 0, -0, NA_real_, NaN, Inf, 5e-324, c(1, 1), specials,
    seq(-3, 3, length.out = 25), c(a = 1, b = 2)
  )
  other_vectors <- list(
    integer(0), 1L, c(1L, NA, 3L), TRUE, c(TRUE, NA, FALSE), as.raw(0:4),
    complex(real = 1:3), complex(real = 1, imaginary = 2), factor(c("a", "b"))
  )
  matrices <- list(
    matrix(numeric(0), 0, 0), matrix(2), diag(3), matrix(1, 2, 2),
    matrix(c(0, 1, 1, 0), 2), matrix(c(1, 2, 3, 4, 5, 7), 2, 3),
    matrix(c(1, NA, 0, 1), 2), matrix(c(Inf, 0, 0, 1), 2), matrix(specials[1:9], 3),
    matrix(c(2L, 1L, 1L, 2L), 2), matrix(TRUE, 1, 1), matrix(as.raw(1:4), 2),
    matrix(complex(real = c(2, 0, 0, 2)), 2), crossprod(matrix(seq(-1, 1, length.out = 16), 4)),
    diag(c(1, 1e-17)), matrix(5e-324, 2, 2), matrix(1e308, 2, 2)
  )
  refused <- list(
    NULL, list(1, 2), data.frame(a = 1:2), "a", c("1", "2"), globalenv(),
    function(x) x, sum, expression(1 + 2), quote(x), array(1, c(2, 2, 2)),
    matrix("a", 2, 2), list()
  )
  scalars <- c(as.list(specials), list(1L, TRUE, NA, matrix(2), c(a = 0.5), as.raw(3), 2 + 0i))
  list(
    vectors = c(numeric_vectors, other_vectors, matrices), matrices = matrices,
    scalars = scalars, specials = specials,
    anything = c(numeric_vectors, other_vectors, matrices, refused, scalars)
  )
}

# Mostly arguments of the expected kinds, so that calls get past the
# conversions; sometimes anything at all.
draw_arguments <- function(fun, pool) {
  pick <- function(choices, k = 1) choices[sample.int(length(choices), k, replace = TRUE)]
  if (runif(1) < 0.25) return(pick(pool$anything, if (fun == "rbf_kernel") 4 else 3))
  if (fun == "rbf_kernel") return(c(pick(pool$vectors, 2), pick(pool$scalars, 2)))
  K <- pick(pool$matrices)
  n <- NROW(K[[1]]) + sample(c(0, 0, 0, 1), 1)
  residuals <- replicate(2, sample(c(pool$specials, rnorm(5)), n, replace = TRUE), simplify = FALSE)
  c(K, residuals)
}

documented_value <- function(fun, value, args) {
  if (fun == "loglik_contrib") {
    return(is.double(value) && length(value) == 1 && is.null(attributes(value)))
  }
  is.double(value) && identical(attributes(value), list(dim = c(length(args[[1]]), length(args[[2]]))))
}

# With `torture`, R's garbage collector runs at every allocation during the
# calls themselves (and only then, or it would take hours).
fuzz_calls <- function(calls, seed, torture = FALSE) {
  set.seed(seed)
  pool <- fuzz_pool()
  outcomes <- c(value = 0L, error = 0L)
  faults <- list()
  # The singular-matrix warning lines are expected; keep them off the console.
  discard <- file(nullfile(), open = "w")
  sink(discard, type = "message")
  on.exit({
    sink(type = "message")
    close(discard)
  })
  for (call in seq_len(calls)) {
    fun <- sample(c("rbf_kernel", "loglik_contrib"), 1)
    args <- draw_arguments(fun, pool)
    if (runif(1) < 0.1) args[2] <- args[1]
    before <- lapply(args, serialize, connection = NULL)
    imbalanced <- FALSE
    outcome <- withCallingHandlers(
      tryCatch({
        gctorture(torture)
        list(value = do.call(fun, args, quote = TRUE))
      }, error = function(e) list(error = e), finally = gctorture(FALSE)),
      warning = function(w) {
        # R's own coercion warnings are expected; a protection imbalance is not.
        imbalanced <<- imbalanced || grepl("stack imbalance", conditionMessage(w))
        invokeRestart("muffleWarning")
      }
    )
    sound <- if (!is.null(outcome$error)) {
      inherits(outcome$error, "C++Error")
    } else {
      documented_value(fun, outcome$value, args)
    }
    unchanged <- identical(lapply(args, serialize, connection = NULL), before)
    outcomes[[names(outcome)]] <- outcomes[[names(outcome)]] + 1L
    if (!sound || !unchanged || imbalanced) {
      faults[[length(faults) + 1]] <- list(fun = fun, args = args, outcome = outcome)
    }
  }
  list(outcomes = outcomes, faults = faults)
}
