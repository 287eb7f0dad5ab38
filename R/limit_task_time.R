#' A time limit for each task of a targets pipeline's workers
#'
#' Returns a [crew](https://wlandau.github.io/crew/) controller that runs
#' its tasks (a pipeline's targets, such as its blocks) as `controller`
#' does, and cancels each one that has been running on a worker for longer
#' than `seconds`. `targets::tar_make()` then stops with an error that names
#' the task; the tasks that were done are kept, and the next run computes
#' the rest.
#'
#' The limit is for workers that are lost without a word. A worker whose
#' node is cut off the network, or whose process is stopped, leaves its
#' connection to the session open and silent: nothing ends it, and the run
#' waits for its task for as long as TCP keeps such a connection, which is
#' hours by default, or for ever. (A worker that ends, or whose connection
#' ends, is another matter: crew computes its task again on another worker,
#' in the same run.) crew's own time limit, `seconds_timeout` of
#' `targets::tar_resources_crew()`, would bound the wait, but crew 1.3.3
#' ends the whole run with "object 'status' not found" when it is reached.
#'
#' A task's time counts from when a worker takes it: a task waiting for a
#' worker, as for a Slurm job waiting in its queue, does not use up its
#' limit. Choose `seconds` as a few times the longest task takes, so that a
#' slow task is not cancelled; a lost worker then costs that long, at most.
#' The session checks the limit each time targets asks the controller for a
#' result, at least twice a second.
#'
#' @param controller A crew controller, such as
#'   `crew.cluster::crew_controller_slurm()` or [ssh_workers()] returns; not
#'   a controller group.
#' @param seconds The most time a task may run, in seconds.
#'
#' @return A crew controller (`crew::crew_class_controller`) with the
#'   client, workers and settings of `controller`.
#'
#' @section Errors:
#' A task over its limit of 600 seconds stops `targets::tar_make()` with:
#' `"target prediction_5b1c4e8a error: ran for longer than its limit of 600 seconds, and was cancelled: its worker may be cut off from this session, stopped, or slower than the limit allows"`.
#'
#' Without the crew package:
#' `"limit_task_time() needs the crew package: install.packages(\"crew\")"`.
#'
#' @seealso `vignette("prediction-at-scale", package = "Quillmarsh")`, whose
#'   pipeline limits its blocks on a Slurm cluster.
#' @examples
#' \dontrun{
#' # In the pipeline's R/workers.R
#' workers <- function() {
#'   limit_task_time(crew.cluster::crew_controller_slurm(workers = 10), seconds = 600)
#' }
#' }
#' @export
limit_task_time <- function(controller, seconds) {
  if (!requireNamespace("crew", quietly = TRUE)) {
    stop("limit_task_time() needs the crew package: install.packages(\"crew\")", call. = FALSE)
  }
  if (!inherits(controller, "crew_class_controller") || inherits(controller, "crew_class_controller_group")) {
    stop("`controller` must be a crew controller, not a controller group", call. = FALSE)
  }
  if (!is.numeric(seconds) || length(seconds) != 1 || is.na(seconds) || seconds <= 0) {
    stop("`seconds` must be one positive number", call. = FALSE)
  }
  limited <- time_limited_controller(seconds)$new(
    client = controller$client, launcher = controller$launcher, reset_globals = controller$reset_globals,
    reset_packages = controller$reset_packages, reset_options = controller$reset_options,
    garbage_collection = controller$garbage_collection, crashes_max = controller$crashes_max,
    backup = controller$backup
  )
  limited$validate()
  limited
}

# crew's controller, which also notes the order of its tasks and when each
# was taken by a worker. mirai's dispatcher gives tasks to workers in the
# order they were pushed, so the tasks being run are the first of those not
# yet resolved, as many as the dispatcher says it is running. Made when
# called, so that the package needs crew only where its workers are used.
# crew's controller is not portable, and so neither is this class: its
# members are reached by name, as in crew's own methods, and every method,
# crew's too, looks up functions from the class's environment, which must
# be crew's namespace.
time_limited_controller <- function(seconds) {
  R6::R6Class(
    classname = "quillmarsh_time_limited_controller",
    inherit = crew::crew_class_controller,
    portable = FALSE,
    parent_env = asNamespace("crew"),
    public = list(
      push = function(...) {
        task <- super$push(...)
        .limit$queued <- c(.limit$queued, setdiff(names(tasks), c(.limit$queued, names(.limit$taken))))
        invisible(task)
      },
      pop = function(...) {
        .cancel_overdue()
        out <- super$pop(...)
        if (!is.null(out)) {
          if (out$name %in% .limit$cancelled) {
            out$error <- sprintf(paste(
              "ran for longer than its limit of %s seconds, and was cancelled:",
              "its worker may be cut off from this session, stopped, or slower than the limit allows"
            ), format(.limit$seconds))
          }
          .forget(out$name)
        }
        out
      }
    ),
    private = list(
      # The limit, and what the controller notes of its tasks: the names of
      # those pushed and not yet taken, in the order pushed; the times (of
      # proc.time()) when those taken were taken; the names of those
      # cancelled here. An environment of this call's own, which the one
      # controller made from this class changes in place.
      .limit = list2env(list(seconds = seconds, queued = character(), taken = numeric(), cancelled = character())),
      .cancel_overdue = function() {
        if (!started()) return(invisible())
        now <- proc.time()[["elapsed"]]
        .note_taken(now)
        overdue <- setdiff(names(.limit$taken)[now - .limit$taken > .limit$seconds], .limit$cancelled)
        if (length(overdue) == 0) return(invisible())
        .limit$cancelled <- c(.limit$cancelled, overdue)
        cancel(names = overdue)
      },
      .note_taken = function(now) {
        running <- client$status()[["executing"]]
        pending <- tasks
        unresolved <- names(pending)[vapply(pending, function(task) inherits(task$data, "unresolvedValue"), logical(1))]
        taken_before <- sum(names(.limit$taken) %in% unresolved)
        taking <- utils::head(.limit$queued[.limit$queued %in% unresolved], max(0, running - taken_before))
        .limit$queued <- setdiff(.limit$queued, taking)
        .limit$taken[taking] <- now
      },
      .forget = function(name) {
        .limit$queued <- setdiff(.limit$queued, name)
        .limit$taken <- .limit$taken[names(.limit$taken) != name]
        .limit$cancelled <- setdiff(.limit$cancelled, name)
      }
    )
  )
}

# The members that the controller's methods reach by name, where R's checks
# of the package's code cannot see them.
utils::globalVariables(c("tasks", "client", "cancel", "started", ".limit", ".cancel_overdue", ".note_taken", ".forget"))
