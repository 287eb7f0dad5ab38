#' @keywords internal
"_PACKAGE"

# The members of the R6 classes that ssh_workers(), slurm_start_checked()
# and limit_task_time() make, as their methods name them: self, super and
# private, and, in limit_task_time()'s class, which is not portable, crew's
# controller members and its own, bare. R CMD check reads the methods as
# functions of the package, and would take these for undefined globals.
utils::globalVariables(c("self", "super", "private", "client", "tasks", "started", "cancel", "crashes_max",
                         ".limit", ".cancel_overdue", ".note_taken", ".note_crash", ".forget",
                         ".over_limit_words"))
