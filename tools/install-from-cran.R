# Installs the newest versions of the packages named from CRAN, in the order
# given, into a library of their own, unless it already holds them; what they
# need and R does not have yet goes there too. With --missing-only, only the
# packages that no library of R holds yet are installed, whatever their
# version. Names may be given in lower case, as Debian's r-cran-* packages
# have them. Exit status 2 when CRAN's index cannot be read, 1 when an
# install fails; either way the cause is printed.
#   Rscript tools/install-from-cran.R [--missing-only] <library> <CRAN URL> <log folder> <package>...
args <- commandArgs(trailingOnly = TRUE)
missing_only <- identical(args[[1]], "--missing-only")
if (missing_only) args <- args[-1]
lib <- args[[1]]
logs <- args[[3]]
wanted <- args[-(1:3)]
options(repos = c(CRAN = args[[2]]), timeout = 120)

# Runs expr, collecting its warnings and error as text instead of signalling them.
collecting_problems <- function(expr) {
  problems <- character()
  value <- withCallingHandlers(
    tryCatch(expr, error = function(e) {
      problems <<- c(problems, conditionMessage(e))
      NULL
    }),
    warning = function(w) {
      problems <<- c(problems, conditionMessage(w))
      invokeRestart("muffleWarning")
    }
  )
  list(value = value, problems = problems)
}

fail <- function(status, ...) {
  message("setup: ", ...)
  quit(save = "no", status = status)
}

index <- collecting_problems(available.packages())
available <- index$value
if (is.null(available)) {
  fail(2, "CRAN's package index at ", getOption("repos")[["CRAN"]],
       " could not be read:\n  ", paste(index$problems, collapse = "\n  "))
}
on_cran <- rownames(available)
named <- on_cran[match(tolower(wanted), tolower(on_cran))]
if (anyNA(named)) {
  fail(1, "not on CRAN for R ", getRversion(), " (a package's current version may need a newer R): ",
       paste(wanted[is.na(named)], collapse = ", "))
}
wanted <- named
latest <- setNames(available[wanted, "Version"], wanted)

installed_version <- function(pkg) {
  desc <- file.path(lib, pkg, "DESCRIPTION")
  if (file.exists(desc)) unname(read.dcf(desc, fields = "Version")[1, 1]) else NA_character_
}

stale <- if (missing_only) {
  wanted[!wanted %in% rownames(installed.packages())]
} else {
  wanted[vapply(wanted, function(pkg) !identical(installed_version(pkg), latest[[pkg]]), logical(1))]
}
if (length(stale) == 0) quit(save = "no", status = 0)

message("setup: installing from CRAN into ", lib, ": ",
        paste(stale, latest[stale], collapse = ", "))
# In order, and this library first, so that a package is built against the
# ones installed before it (RcppArmadillo against the new Rcpp).
.libPaths(c(lib, .libPaths()))
for (pkg in stale) {
  attempt <- collecting_problems(
    install.packages(pkg, lib = lib, quiet = TRUE, keep_outputs = logs)
  )
  installed <- installed_version(pkg)
  if (is.na(installed) || (!missing_only && installed != latest[[pkg]])) {
    # The first package that failed, a dependency perhaps, holds the cause.
    failed <- regmatches(attempt$problems, regexpr("(?<=of package .).*?(?=. had non-zero exit status)",
                                                   attempt$problems, perl = TRUE))
    first <- c(failed, pkg)[[1]]
    log <- file.path(logs, paste0(first, ".out"))
    tail_of_log <- if (file.exists(log)) c(sprintf("the end of %s's build log:", first), tail(readLines(log), 30))
    fail(1, "installing ", pkg, " ", latest[[pkg]], " from CRAN failed:\n  ",
         paste(c(attempt$problems, tail_of_log), collapse = "\n  "))
  }
}
