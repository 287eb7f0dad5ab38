# A targets pipeline that predicts with a Gaussian process at many points,
# block by block. tar_make() in this folder computes what is missing or out
# of date, and keeps each block's prediction in the store (_targets/) as soon
# as it is done; then quillmarshtargets::read_blocks("prediction") gives the
# list of the blocks' predictions, once all are current.
library(targets)
library(quillmarshtargets)
# The model and the workers: R/model.R and R/workers.R beside this script,
# also where tar_config_set() names the script from another folder.
tar_source(file.path(dirname(tar_path_script()), "R"))
# One run at a time, on a store whose last record is whole.
store_guard <- guard_store()

# What to predict: this many points, in blocks whose largest matrices stay
# under this size (bytes), computed in branches of blocks that take at least
# this long (seconds; 0 for a block a branch).
point_count <- 1e6
block_bytes <- 30 * 2^20
branch_seconds <- 2.5

# Only tar_make() runs blocks on workers: the other functions that read this
# script (tar_outdated(), which read_blocks() asks, tar_manifest(), ...) need
# no controller, and so do not spend most of a second loading crew, nor
# start any worker.
tar_option_set(controller = if (tar_active()) workers())

tar_gp_prediction(
  prediction,
  model = sunspot_model(),
  points = new_points_over(point_count),
  predict = predict_block,
  block_bytes = block_bytes,
  branch_seconds = branch_seconds,
  # What the model and blocks are computed with: Quillmarsh, and the data
  # set of sunspot_model().
  packages = c("Quillmarsh", "datasets")
)
