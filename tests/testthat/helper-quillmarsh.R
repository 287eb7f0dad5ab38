# The functions of a compiled test fixture (tests/testthat/fixtures/NAME),
# compiled on first use and kept for the rest of the run. A test that needs
# one skips on CRAN, whose machines are not there to compile test code.
fixture <- local({
  compiled <- list()
  function(name) {
    skip_on_cran()
    if (is.null(compiled[[name]])) {
      skip_if_not_installed("RcppArmadillo")
      env <- new.env()
      Rcpp::sourceCpp(test_path("fixtures", name), env = env)
      compiled[[name]] <<- env
    }
    compiled[[name]]
  }
})

# The kernel as its defining sequence of rounded double operations, with the
# C library's exp().
six_step_kernel <- function(x1, x2, length_scale, variance) {
  fixture("reference_kernel.cpp")$reference_kernel(x1, x2, length_scale, variance)
}

c_library_exp <- function(v) fixture("reference_kernel.cpp")$c_library_exp(v)

# Equal values, with NA and NaN allowed wherever the other has one: which
# NaN payload survives is the platform's business.
expect_same_values <- function(actual, expected, label = NULL) {
  expect_identical(dim(actual), dim(expected), label = label)
  expect_identical(is.na(actual), is.na(expected), label = label)
  known <- !is.na(expected)
  expect_identical(actual[known], expected[known], label = label)
}

# The condition that `expr` signals.
caught <- function(expr) tryCatch(expr, error = identity)

# Everything written to R's error console while `expr` runs, as text,
# byte for byte.
error_console_output <- function(expr) {
  path <- tempfile()
  on.exit(unlink(path))
  con <- file(path, open = "wb")
  sink(con, type = "message")
  tryCatch(force(expr), finally = {
    sink(type = "message")
    close(con)
  })
  rawToChar(readBin(path, "raw", file.size(path)))
}

# The command-line arguments of a child R process. QUILLMARSH_CHILD_R_DEBUGGER
# runs that R under a debugger, as `R -d` does (the memory checks run child
# processes under valgrind this way).
child_r_arguments <- function() {
  debugger <- Sys.getenv("QUILLMARSH_CHILD_R_DEBUGGER")
  c(if (nzchar(debugger)) c("-d", debugger), "--slave", "--no-save", "--no-restore")
}

# Runs `fun` in a fresh R process with the same library path; returns its
# value and what it wrote to standard output and standard error, apart.
# Skips on CRAN, which asks tests to start no processes.
run_in_child <- function(fun, args = list()) {
  skip_on_cran()
  skip_if_not_installed("callr")
  out <- tempfile()
  err <- tempfile()
  on.exit(unlink(c(out, err)))
  value <- callr::r(fun, args = args, stdout = out, stderr = err, cmdargs = child_r_arguments())
  read <- function(path) rawToChar(readBin(path, "raw", file.size(path)))
  list(value = value, stdout = read(out), stderr = read(err))
}

# The R executable for a child process that Ctrl-C must reach. R keeps SIGINT
# ignored when it starts with it ignored, as every process started in the
# background by a non-interactive shell does (R CMD check on a build farm, a
# CI job), and so would the child. GNU env resets it to the default first,
# where it can; elsewhere the child is started as R itself.
r_that_takes_ctrl_c <- function() {
  r <- file.path(R.home("bin"), "R")
  resets <- suppressWarnings(system2("env", c("--default-signal=INT", "true"), stdout = FALSE, stderr = FALSE))
  if (!identical(resets, 0L)) return(r)
  wrapper <- tempfile("r-taking-ctrl-c")
  writeLines(c("#!/bin/sh", sprintf('exec env --default-signal=INT "%s" "$@"', r)), wrapper)
  Sys.chmod(wrapper, "755")
  wrapper
}

# The memory the machine can give a test without swapping, in bytes: Linux's
# MemAvailable, or no limit where it cannot be read.
available_memory_bytes <- function() {
  meminfo <- if (file.exists("/proc/meminfo")) readLines("/proc/meminfo") else character()
  line <- grep("^MemAvailable:", meminfo, value = TRUE)
  if (length(line) == 0) return(Inf)
  1024 * as.numeric(gsub("[^0-9]", "", line))
}
