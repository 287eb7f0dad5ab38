# Runs the test suite against the installed package found first on the
# library path; writes "N passed, N failed" (and ", N skipped" when a test
# skipped) to the file given and exits non-zero on any failure. Errors and
# skips count as failures, since setup installs everything the tests need,
# but for a skip whose reason matches QUILLMARSH_ALLOWED_SKIPS (a regular
# expression): what the run's environment cannot have by design, such as a
# batch scheduler in a root that does not install one. With a third
# argument, R's BLAS library must match that pattern (empty: any), or
# nothing is run.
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

results <- test_dir(
  "tests/testthat",
  package = "Quillmarsh",
  load_package = "installed",
  reporter = ProgressReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE
)

# Counted from every test's expectations: testthat's own summary of a test
# counts its error only where it is the test's last expectation, so an error
# followed by a deferred check (one that a helper's clean-up makes) would
# pass unseen.
expectations <- unlist(lapply(results, function(test) test$results), recursive = FALSE)
of_type <- function(type) Filter(function(e) inherits(e, paste0("expectation_", type)), expectations)
skip_reasons <- sub("^Reason: ", "", vapply(of_type("skip"), conditionMessage, ""))
allowed <- Sys.getenv("QUILLMARSH_ALLOWED_SKIPS")
skipped <- if (nzchar(allowed)) sum(grepl(allowed, skip_reasons)) else 0L
passed <- length(of_type("success"))
failed <- length(of_type("failure")) + length(of_type("error")) + length(skip_reasons) - skipped
counts <- sprintf("%d passed, %d failed%s", passed, failed,
                  if (skipped > 0) sprintf(", %d skipped", skipped) else "")
cat(sprintf("%s: %s\n", label, counts))
writeLines(counts, counts_file)
if (failed > 0) quit(save = "no", status = 1)
