# make test runs the suite on several dependency stacks of one machine; the
# tests that start daemons (Slurm's, an SSH server) depend on none of the
# stacks, and run in the first run only.
skip_if_daemons_tested <- function() {
  tested_on <- Sys.getenv("QUILLMARSH_DAEMONS_TESTED_ON")
  if (nzchar(tested_on)) skip(paste("the tests that start daemons ran on the", tested_on))
}

# Stops a daemon started with processx: asks it to end, as its service
# would be stopped, and kills it if it has not within ten seconds.
stop_daemon <- function(daemon) {
  daemon$signal(tools::SIGTERM)
  daemon$wait(10000)
  daemon$kill()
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
