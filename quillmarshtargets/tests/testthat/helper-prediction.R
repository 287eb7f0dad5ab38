# Quillmarsh's sunspot model (system.file("sunspots", "sunspots.R")) with
# its predict_block(), and 4 blocks of new points.
sunspot_prediction <- function() {
  env <- new.env(parent = asNamespace("Quillmarsh"))
  sys.source(system.file("sunspots", "sunspots.R", package = "Quillmarsh"), env)
  env$model <- env$sunspot_model()
  new_points <- seq(1750, 2020, length.out = 20000)
  env$blocks <- split(new_points, ceiling(seq_along(new_points) / 5000))
  env
}
