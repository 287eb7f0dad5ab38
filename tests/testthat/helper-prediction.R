# The sunspot model of demo("sunspots-prediction") with its predict_block()
# and keep_blocks(), from the demo's own labelled sections, and 4 blocks of
# new points.
sunspot_prediction <- function() {
  skip_if_not_installed("knitr")
  knitr::read_chunk(system.file("demo", "sunspots-prediction.R", package = "Quillmarsh"))
  code <- unlist(knitr::knit_code$get(c("data", "fit", "factorise", "predict-block", "keep-blocks")))
  env <- new.env(parent = globalenv())
  eval(parse(text = code), env)
  new_points <- seq(1750, 2020, length.out = 20000)
  env$blocks <- split(new_points, ceiling(seq_along(new_points) / 5000))
  env
}
