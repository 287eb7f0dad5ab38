# Runs the test suite against the installed package found first on the
# library path; writes "N passed, N failed" to the file given and exits
# non-zero on any failure. Errors and skips count as failures: setup installs
# everything the tests need. With a third argument, R's BLAS library must
# match that pattern (empty: any), or nothing is run.
#   Rscript tools/run-tests.R <label> <counts file> [<BLAS pattern>]
args <- commandArgs(trailingOnly = TRUE)
label <- args[[1]]
counts_file <- args[[2]]
blas <- sessionInfo()$BLAS
if (length(args) > 2 && !grepl(args[[3]], blas)) {
  stop("R's BLAS is ", blas, ", not ", args[[3]])
}

suppressPackageStartupMessages(library(testthat))
testthat::set_max_fails(Inf)
source("tools/stack.R")
stack <- stack_versions()
cat(sprintf(
  "\n== %s: R %s, Rcpp %s, RcppArmadillo %s (Armadillo %s); %s (%s)\n",
  label, stack[["R"]], stack[["Rcpp"]], stack[["RcppArmadillo"]], stack[["Armadillo"]],
  stack[["BLAS"]], blas
))

results <- as.data.frame(test_dir(
  "tests/testthat",
  package = "Quillmarsh",
  load_package = "installed",
  reporter = ProgressReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE
))

passed <- sum(results$passed)
failed <- sum(results$failed) + sum(results$error) + sum(results$skipped)
cat(sprintf("%s: %d passed, %d failed\n", label, passed, failed))
writeLines(sprintf("%d passed, %d failed", passed, failed), counts_file)
if (failed > 0) quit(save = "no", status = 1)
