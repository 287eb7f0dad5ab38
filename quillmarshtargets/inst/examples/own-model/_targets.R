# The pipeline of the getting-started article: the model of R/model.R,
# predicted at a million points on the workers of R/workers.R.

## ---- own-targets ----
library(targets)                  # tar_source(), tar_option_set(), tar_active()
library(quillmarshtargets)        # guard_store(), tar_gp_prediction()
tar_source()                      # R/model.R and R/workers.R
store_guard <- guard_store()      # one run at a time, on a whole store
block_bytes <- 30 * 2^20          # a block's largest matrix; workers() makes room
tar_option_set(controller = if (tar_active()) workers())

tar_gp_prediction(
  prediction,
  model = fit_model(),
  points = seq(0, 10, length.out = 1e6),
  predict = predict_block,
  block_bytes = block_bytes
)
