#' Slurm workers that say when Slurm can start none of them
#'
#' crew.cluster submits its jobs with sbatch, without a look at what sbatch says, and
#' waits for them for `seconds_launch` (a day by default) before it submits
#' others: with every node of the partition drained or down, or slurmctld not
#' answering, a run would wait that long in silence.
#'
#' slurm_start_checked(controller) returns a controller that runs the blocks
#' as `controller`, one of crew.cluster::crew_controller_slurm(), does, and
#' that asks Slurm, each time before it submits jobs, whether a node of the
#' jobs' partition can run them. It stops the run otherwise, naming each node
#' with its state and Slurm's reason, and the remedy ("no node of Slurm
#' partition main can start a worker: localhost is drained (fan broken).
#' `sinfo -R` lists why nodes are out of service; once a node is mended,
#' `scontrol update NodeName=<node> State=RESUME` returns it; `scancel` ends
#' the jobs of the run left waiting (`squeue --me` lists them)"), or with
#' sinfo's own words where Slurm does not answer. It asks sbatch too, with
#' --test-only, whether Slurm takes the jobs as the workers' options ask for
#' them, and stops with sbatch's words where it does not (more memory than
#' a node has, an account or QOS it does not know): crew.cluster submits
#' them without a look at sbatch's answer, and would submit them again
#' after every `seconds_launch`, in silence. crew submits jobs again for
#' the workers that have not connected after `seconds_launch`, so a node
#' drained while the jobs wait is found then: with `seconds_launch` of a few
#' minutes, within those minutes.
#'
#' @section Engine gap:
#' Stands in for: crew.cluster 0.4.0 submits its jobs without a look at
#' sbatch's answer or at the partition's nodes, and waits `seconds_launch`
#' for jobs that cannot start. Retired by: crew.cluster failing a launch on
#' sbatch's error, and asking Slurm whether a node can run the jobs.
#'
#' @param controller A controller of `crew.cluster::crew_controller_slurm()`.
#' @return A crew controller.
#' @export
slurm_start_checked <- function(controller) {
  if (!inherits(controller$launcher, "crew_class_launcher_slurm")) {
    stop("`controller` must be one of crew.cluster::crew_controller_slurm()", call. = FALSE)
  }
  generator <- checked_slurm_launcher()
  checked <- do.call(generator$new, launcher_settings(controller$launcher, generator))
  do.call(crew::crew_controller, c(list(client = controller$client, launcher = checked),
                                   controller_settings(controller)))
}

# crew.cluster's Slurm launcher, which first makes sure that a node can run
# its jobs, in launch_workers(), the method that crew's guide to launcher
# plugins has them override.
checked_slurm_launcher <- function() {
  R6::R6Class(
    classname = "quillmarsh_checked_slurm_launcher",
    inherit = crew.cluster::crew_class_launcher_slurm,
    public = list(
      launch_workers = function(call, n) {
        stop_if_no_node_can_start(self$options_cluster$partition)
        stop_if_sbatch_refuses(self$script(name = paste0("crew-worker-", self$name, "-check"), n = n),
                               self$options_cluster$command_submit)
        super$launch_workers(call, n)
      }
    )
  )
}

# Stops, naming each node of `partition` (Slurm's default partition where
# NULL) with its state and reason, when none of them can run a job.
stop_if_no_node_can_start <- function(partition) {
  nodes <- slurm_nodes(partition)
  if (any(nodes$can_start)) return(invisible())
  named <- if (nrow(nodes) > 0) paste(nodes$said, collapse = ", ") else "sinfo lists none"
  stop(sprintf(paste(
    "no node of Slurm partition %s can start a worker: %s.",
    "`sinfo -R` lists why nodes are out of service; once a node is mended,",
    "`scontrol update NodeName=<node> State=RESUME` returns it; `scancel` ends the jobs of the run",
    "left waiting (`squeue --me` lists them)"
  ), c(partition, nodes$partition, "(the default)")[[1]], named), call. = FALSE)
}

# Stops with sbatch's words when Slurm would refuse the jobs of a job
# script whose #SBATCH lines are `lines`, asking `sbatch` to validate it
# without submitting it (--test-only).
stop_if_sbatch_refuses <- function(lines, sbatch = "sbatch") {
  script <- tempfile("slurm-check-", fileext = ".sh")
  on.exit(unlink(script))
  writeLines(c(lines, "true"), script)
  said <- suppressWarnings(system2(sbatch, c("--test-only", shQuote(script)), stdout = TRUE, stderr = TRUE))
  if (is.null(attr(said, "status"))) return(invisible())
  stop(sprintf(paste("Slurm refuses the workers' jobs, so no worker can start: sbatch says \"%s\".",
                     "The workers' options (crew.cluster::crew_options_slurm()) ask for what Slurm's nodes,",
                     "accounts or QOS do not give"), paste(said, collapse = " ")), call. = FALSE)
}

# The nodes of `partition` as sinfo lists them, one row each: the
# partition, what to say of the node ("localhost is drained (fan
# broken)"), and whether its state lets it start a job. A node not
# responding has a state ending in "*"; one powered down to save power
# ("~") is started by Slurm when a job needs it.
slurm_nodes <- function(partition) {
  arguments <- c("--noheader", "--Node", "--format=%P|%N|%T|%E",
                 if (!is.null(partition)) paste0("--partition=", partition))
  lines <- suppressWarnings(system2("sinfo", shQuote(arguments), stdout = TRUE, stderr = TRUE))
  if (!is.null(attr(lines, "status"))) {
    stop("Slurm does not answer, so no worker can start: sinfo says \"", paste(lines, collapse = " "), "\"",
         call. = FALSE)
  }
  # The reason, last, may hold a "|" of its own.
  fields <- regmatches(lines, regexec("^([^|]*)[|]([^|]*)[|]([^|]*)[|](.*)$", lines))
  fields <- matrix(as.character(unlist(lapply(fields, `[`, -1))), ncol = 4, byrow = TRUE)
  if (is.null(partition)) fields <- fields[endsWith(fields[, 1], "*"), , drop = FALSE]
  states <- fields[, 3]
  out_of_service <- "^(down|drain|fail|future|inval|maint|reboot|unk|blocked)"
  can_start <- !endsWith(states, "*") &
    !vapply(strsplit(states, "+", fixed = TRUE), function(parts) any(grepl(out_of_service, parts)), logical(1))
  reasons <- ifelse(fields[, 4] %in% c("none", ""), "", sprintf(" (%s)", fields[, 4]))
  data.frame(partition = sub("\\*$", "", fields[, 1]), said = sprintf("%s is %s%s", fields[, 2], states, reasons),
             can_start = can_start)
}
