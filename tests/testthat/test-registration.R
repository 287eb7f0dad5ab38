test_that("exactly the two .Call routines are registered, in name order", {
  routines <- getDLLRegisteredRoutines("Quillmarsh")
  calls <- routines$.Call
  expect_identical(
    names(calls),
    c("_Quillmarsh_loglik_contrib", "_Quillmarsh_rbf_kernel")
  )
  expect_identical(
    vapply(calls, function(routine) routine$numParameters, integer(1)),
    c(`_Quillmarsh_loglik_contrib` = 3L, `_Quillmarsh_rbf_kernel` = 4L)
  )
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
})

test_that("R refuses wrong argument counts before entering a routine", {
  wrong_counts <- list(
    list(routine = "_Quillmarsh_rbf_kernel", given = 3L, expected = 4L),
    list(routine = "_Quillmarsh_rbf_kernel", given = 5L, expected = 4L),
    list(routine = "_Quillmarsh_loglik_contrib", given = 2L, expected = 3L),
    list(routine = "_Quillmarsh_loglik_contrib", given = 4L, expected = 3L)
  )
  for (case in wrong_counts) {
    label <- sprintf("%s with %d arguments", case$routine, case$given)
    args <- c(list(case$routine), as.list(rep(1, case$given)), PACKAGE = "Quillmarsh")
    error <- caught(do.call(.Call, args))
    expect_false(inherits(error, "C++Error"), label = label)
    expect_identical(
      conditionMessage(error),
      sprintf("Incorrect number of arguments (%d), expecting %d for '%s'",
              case$given, case$expected, case$routine),
      label = label
    )
  }
})

test_that("only the table's names are reachable through .Call", {
  for (name in c("R_init_Quillmarsh", "rbf_kernel", "loglik_contrib")) {
    error <- caught(.Call(name, PACKAGE = "Quillmarsh"))
    expect_match(conditionMessage(error), "not available for .Call()", fixed = TRUE)
  }
})

test_that("loading prints nothing on either console", {
  child <- run_in_child(function() {
    library(Quillmarsh)
    "Quillmarsh" %in% names(getLoadedDLLs())
  })
  expect_true(child$value)
  expect_identical(child$stdout, "")
  expect_identical(child$stderr, "")
})

test_that("unloading and reloading gives the same results and prints nothing", {
  child <- run_in_child(function() {
    K <- matrix(c(2, 0.5, 0.5, 1), 2)
    results <- list()
    for (round in 1:10) {
      library(Quillmarsh)
      results[[round]] <- list(
        rbf_kernel(c(0, 1, 2), c(0.5, 3), 0.8, 1.5),
        loglik_contrib(K, c(1, -1), c(0.25, 0))
      )
      unloadNamespace("Quillmarsh")
      stopifnot(!"Quillmarsh" %in% names(getLoadedDLLs()))
    }
    results
  })
  expect_length(unique(child$value), 1)
  expect_identical(
    child$value[[1]][[1]],
    six_step_kernel(c(0, 1, 2), c(0.5, 3), 0.8, 1.5)
  )
  expect_identical(child$stdout, "")
  expect_identical(child$stderr, "")
})
