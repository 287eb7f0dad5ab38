# Runs the test suites against the installed packages found first on the
# library path; writes "N passed, N failed" (and ", N skipped" when a test
# skipped) to the file given, and each failure on a line of its own to the
# file named as that one with "failures" for "counts"; exits non-zero on any
# failure. Errors and skips count as failures, since setup installs
# everything the tests need, but for a skip whose reason matches
# QUILLMARSH_ALLOWED_SKIPS (a regular expression): what the run's
# environment cannot have by design, such as a batch scheduler in a root
# that does not install one. With a third argument, R's BLAS library must
# match that pattern (empty: any), or nothing is run.
#   Rscript tools/run-tests.R <label> <counts file> [<BLAS pattern>]
args <- commandArgs(trailingOnly = TRUE)
label <- args[[1]]
counts_file <- args[[2]]
blas <- sessionInfo()$BLAS
if (length(args) > 2 && !grepl(args[[3]], blas)) {
  stop("R's BLAS is ", blas, ", not ", args[[3]])
}

# Everything runs here, the tests that CRAN's machines leave out included.
Sys.setenv(NOT_CRAN = "true")
suppressPackageStartupMessages(library(testthat))
testthat::set_max_fails(Inf)
source("tools/stack.R")
stack <- stack_versions()
cat(sprintf(
  "\n== %s: R %s, Rcpp %s, RcppArmadillo %s (Armadillo %s); %s (%s)\n",
  label, stack[["R"]], stack[["Rcpp"]], stack[["RcppArmadillo"]], stack[["Armadillo"]],
  stack[["BLAS"]], blas
))

# Quillmarsh's tests, then its companion's where it is installed (the
# install says where it is not).
suite <- function(folder, package) {
  test_dir(folder, package = package, load_package = "installed",
           reporter = ProgressReporter$new(show_praise = FALSE), stop_on_failure = FALSE)
}
results <- suite("tests/testthat", "Quillmarsh")
if (nzchar(system.file(package = "quillmarshtargets"))) {
  results <- c(results, suite("quillmarshtargets/tests/testthat", "quillmarshtargets"))
} else {
  cat("note: quillmarshtargets is not installed, and its tests are not run\n")
}

# Counted from every test's expectations: testthat's own summary of a test
# counts its error only where it is the test's last expectation, so an error
# followed by a deferred check (one that a helper's clean-up makes) would
# pass unseen.
allowed <- Sys.getenv("QUILLMARSH_ALLOWED_SKIPS")
is_allowed_skip <- function(e) {
  inherits(e, "expectation_skip") && nzchar(allowed) && grepl(allowed, sub("^Reason: ", "", conditionMessage(e)))
}
counts_as_failure <- function(e) {
  inherits(e, c("expectation_failure", "expectation_error", "expectation_skip")) && !is_allowed_skip(e)
}
expectations <- unlist(lapply(results, function(test) test$results), recursive = FALSE)
passed <- sum(vapply(expectations, inherits, logical(1), "expectation_success"))
skipped <- sum(vapply(expectations, is_allowed_skip, logical(1)))
failed <- sum(vapply(expectations, counts_as_failure, logical(1)))
counts <- sprintf("%d passed, %d failed%s", passed, failed,
                  if (skipped > 0) sprintf(", %d skipped", skipped) else "")
cat(sprintf("%s: %s\n", label, counts))
writeLines(counts, counts_file)

# The scripts that run several suites repeat these lines at the end of their
# output, where the end of a long log shows them.
failure_lines <- as.character(unlist(lapply(results, function(test) {
  vapply(Filter(counts_as_failure, test$results), function(e) {
    first_line <- sub("\n.*", "", conditionMessage(e))
    sprintf("%s: %s: %s: %s", label, test$file, test$test, substr(first_line, 1, 200))
  }, "")
})))
writeLines(failure_lines, file.path(dirname(counts_file), sub("counts", "failures", basename(counts_file))))
if (failed > 0) quit(save = "no", status = 1)
