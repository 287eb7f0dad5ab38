#' Workers launched as the pipeline starts
#'
#' crew launches workers once the first block waits for one, and a local
#' worker takes about two seconds to start (R, then crew's own packages).
#' launch_at_start(controller) launches the controller's workers at once:
#' as tar_make() reads _targets.R, which makes the controller for tar_make()
#' alone, so that they start while the session hashes the store and
#' computes the model, the points and their blocks. A run with nothing to
#' compute still starts them, for the second or so that it lasts; workers
#' that cost a job or a login to start (Slurm, SSH) are better left to
#' crew's own launches. It takes the controller as targets is to use it:
#' limit_task_time() and the like make a controller of their own from the
#' one they are given, which must not have started yet.
#'
#' @section Engine gap:
#' Stands in for: crew 1.3.3 launches workers only once a task waits for one.
#' Retired by: a crew controller option to launch its workers as it starts.
#'
#' @param controller A crew controller that has not started.
#' @return `controller`, its workers launched.
#' @export
launch_at_start <- function(controller) {
  controller$launch(n = controller$launcher$workers)
  controller
}
