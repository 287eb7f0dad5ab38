#' Limits for each task of a crew controller: its time, and its workers' crashes
#'
#' `limit_task_time(controller, seconds)` returns a crew controller that runs
#' its tasks (the pipeline's branches of blocks) as `controller` does, a crew controller
#' that is not a group, and cancels each task that has been running on a
#' worker for longer than `seconds`. tar_make() then stops naming it
#' ("target prediction_5b1c4e8a error: ran for longer than its limit of 600
#' seconds, and was cancelled: its worker may be cut off from this session,
#' stopped, or slower than the limit allows"); the blocks that were done are
#' kept, and the next run computes the rest. mirai's dispatcher gives the
#' worker of a cancelled task no other task until that worker answers or its
#' connection ends (nanonext's dispatch_cancel_direct() only signals it), so
#' the tasks after it wait for the other workers, using none of their limit.
#'
#' The limit is for workers lost without a word. A worker whose node is cut
#' off the network, or whose process is stopped, leaves its connection to the
#' session open and silent, and the run would wait for its task for as long
#' as TCP keeps such a connection: hours, or for ever. (crew computes the
#' task of a worker that ends, or whose connection ends, again on another
#' worker, in the same run.) A task's time counts from when a worker takes
#' it, so that a task waiting for a worker, as for a Slurm job in its queue,
#' uses none of it; choose `seconds` as a few times the longest task takes.
#' The session checks the limit each time targets asks the controller for a
#' result, at least twice a second, and a task's time runs only while the
#' session looks: a session away for longer than a second between two looks
#' (asleep, stopped, or busy) counts a second of it. Results sent meanwhile
#' reach the session only once it goes on, and a task done then is not one
#' to cancel.
#'
#' A branch whose worker ends while computing it (killed, out of memory) is
#' computed again, as crew does; one whose workers ended as many times in a
#' row as the controller's `crashes_max` allows fails, with "this block's
#' worker ended 5 times in a row while computing it (killed, or out of
#' memory?): the block fails, and the other blocks go on" ("this branch's
#' worker ..." for a branch of several blocks), and the run computes the
#' others. crew would instead end the run at the next crash, with every
#' block not yet computed, again at every run. (The branch fails in
#' [gp_branch_prediction()], which the controller tells so.)
#'
#' @section Engine gap:
#' Stands in for: crew 1.3.3's own limit (`seconds_timeout` of
#' `tar_resources_crew()`) ends the whole run with "object 'status' not
#' found" when it is reached; and a task that crashes its workers
#' `crashes_max` times ends the run. Retired by: a crew task time limit that
#' cancels the task and fails its target alone, and targets recording a task
#' past `crashes_max` as its target's error.
#'
#' @param controller A crew controller, not a controller group.
#' @param seconds The longest time a task may run on a worker, in seconds:
#'   by default no limit.
#' @return A crew controller.
#' @export
limit_task_time <- function(controller, seconds = Inf) {
  if (!inherits(controller, "crew_class_controller") || inherits(controller, "crew_class_controller_group")) {
    stop("`controller` must be a crew controller, not a controller group", call. = FALSE)
  }
  stop_unless_positive_number(seconds, "seconds")
  # ssh_workers()'s ssh finds a host lost in about 40 seconds, and crew then
  # computes its block on another host: a shorter limit fails the run first.
  if (inherits(controller$launcher, "quillmarsh_ssh_launcher") && seconds < 40) {
    warning(sprintf(paste("a limit of %s seconds is shorter than the 40 or so that ssh takes to find a host lost:",
                          "a block on a lost host then stops the run, where it would be computed on another host"),
                    format(seconds)), call. = FALSE)
  }
  limited <- do.call(time_limited_controller(seconds)$new,
                     c(list(client = controller$client, launcher = controller$launcher),
                       controller_settings(controller)))
  limited$validate()
  limited
}

# crew's controller, which also notes the order of its tasks and how long
# each has run since a worker took it. mirai's dispatcher gives tasks to
# workers in the order they were pushed, so the tasks that workers have
# taken are the first of those not yet resolved, all but as many as the
# dispatcher says wait in its queue ("awaiting"; its count of those it runs
# also holds the workers of cancelled tasks that have not answered).
# targets runs its tasks through a crew controller only, and crew's
# controller has no hook for a look at its tasks as the run goes: hence a
# subclass, which uses crew's public members only (push(), pop(),
# cancel(), started(), `tasks` and `client`).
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
      # A task whose workers crashed `crashes_max` times in a row runs once
      # more, told so: gp_branch_prediction() then fails its branch, which
      # targets records, rather than crash a worker again.
      push = function(..., globals = list(), name = NULL) {
        crashed <- .limit$crashes[.limit$crashes >= crashes_max]
        if (length(crashed) > 0) globals <- c(globals, list(quillmarshtargets_crashes = crashed))
        task <- super$push(..., globals = globals, name = name)
        .limit$queued <- c(.limit$queued, setdiff(names(tasks), c(.limit$queued, names(.limit$ran))))
        invisible(task)
      },
      pop = function(...) {
        .cancel_overdue()
        out <- super$pop(...)
        if (!is.null(out)) {
          if (out$name %in% .limit$cancelled) out$error <- .over_limit_words()
          .note_crash(out)
          .forget(out$name)
        }
        out
      }
    ),
    private = list(
      # The limit, and what the controller notes of its tasks: the names of
      # those pushed and not yet taken, in the order pushed; the seconds that
      # those taken have run, as the session counts them, and when it last
      # looked (of proc.time()); the names of those cancelled here. An
      # environment of this call's own, which the one controller made from
      # this class changes in place.
      .limit = list2env(list(seconds = seconds, queued = character(), ran = numeric(), looked = NA_real_,
                             cancelled = character(), crashes = integer())),
      .cancel_overdue = function() {
        if (!started()) return(invisible())
        now <- proc.time()[["elapsed"]]
        .limit$ran <- .limit$ran + min(now - .limit$looked, 1, na.rm = TRUE)
        .limit$looked <- now
        unresolved <- .note_taken()
        # A task that is done is never overdue, however late the session
        # comes to take its result (a big result, a session asleep).
        running_long <- names(.limit$ran)[.limit$ran > .limit$seconds]
        overdue <- setdiff(intersect(running_long, unresolved), .limit$cancelled)
        if (length(overdue) == 0) return(invisible())
        .limit$cancelled <- c(.limit$cancelled, overdue)
        cancel(names = overdue)
      },
      # Notes the tasks taken since the last call; returns the names of those
      # not done yet.
      .note_taken = function() {
        awaiting <- client$status()[["awaiting"]]
        pending <- tasks
        unresolved <- names(pending)[vapply(pending, mirai::unresolved, logical(1))]
        waiting <- .limit$queued[.limit$queued %in% unresolved]
        taking <- utils::head(waiting, max(0, length(waiting) - awaiting))
        .limit$queued <- setdiff(.limit$queued, taking)
        .limit$ran[taking] <- 0
        unresolved
      },
      # Counts the crashes of each task's workers in a row: crew's task
      # status "crash", after which targets pushes the task again.
      .note_crash = function(out) {
        name <- out$name
        if (identical(out$status, "crash")) {
          .limit$crashes[[name]] <- sum(.limit$crashes[name], 1L, na.rm = TRUE)
        } else {
          .limit$crashes <- .limit$crashes[names(.limit$crashes) != name]
        }
      },
      .forget = function(name) {
        .limit$queued <- setdiff(.limit$queued, name)
        .limit$ran <- .limit$ran[names(.limit$ran) != name]
        .limit$cancelled <- setdiff(.limit$cancelled, name)
      },
      .over_limit_words = function() {
        sprintf(paste(
          "ran for longer than its limit of %s seconds, and was cancelled:",
          "its worker may be cut off from this session, stopped, or slower than the limit allows"
        ), format(.limit$seconds))
      }
    )
  )
}
