#' A value computed with the BLAS on one thread
#'
#' `value`, computed with the BLAS on one thread, whatever the machine and
#' the environment ask for. OpenBLAS and MKL share a product or a
#' factorisation out among their threads, and how they share it changes the
#' last bits of the result; the number is the environment's
#' (OPENBLAS_NUM_THREADS, ...) or every core of the machine, and targets
#' does not follow it. A store stopped under one number and resumed under
#' another, in a batch job and then at the console or on nodes of other
#' sizes, would hold blocks of both, which match no store computed afresh.
#' On one thread each, the workers still keep every core busy side by side.
#' RhpcBLASctl finds the BLAS that R loaded; with R's reference BLAS, which
#' has no threads, it changes nothing.
#'
#' @section Engine gap:
#' Stands in for: targets does not follow the BLAS's thread count, which
#' changes the last bits of a product. Retired by: none in targets: a BLAS
#' whose results do not depend on its threads, or a pipeline option that sets
#' them for every target.
#'
#' @param value An expression, evaluated with the BLAS on one thread.
#' @return The value of `value`.
#' @export
with_one_blas_thread <- function(value) {
  threads <- RhpcBLASctl::blas_get_num_procs()
  RhpcBLASctl::blas_set_num_threads(1)
  on.exit(RhpcBLASctl::blas_set_num_threads(threads))
  value
}
