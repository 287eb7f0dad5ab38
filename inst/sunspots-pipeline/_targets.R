# The sunspot prediction of vignette("prediction-at-scale", package =
# "Quillmarsh") as a targets pipeline. tar_make() in this folder computes
# what is missing or out of date, and keeps each block's prediction in the
# store (_targets/) as soon as it is done; then read_blocks("prediction")
# (R/read-blocks.R) gives the list of the blocks' predictions, once all are
# current.
library(targets)
# The pipeline's R/ beside this script, also where tar_config_set() names
# the script from another folder, which is then the working folder.
tar_source(file.path(dirname(tar_path_script()), "R"))
# One run of the pipeline at a time (R/run-alone.R), on a store whose last
# record is whole (R/mend-cut-record.R).
pipeline_lock <- run_alone()
mend_cut_record()

# What to predict: this many points, evenly over the months of
# sunspot.month, in blocks whose largest matrices stay under this size
# (bytes).
prediction_points <- 1e6
block_bytes <- 30 * 2^20

# Quillmarsh, R, its BLAS and the data set, as this session has them
# (R/computed-with.R).
software_and_data <- computed_with()

tar_option_set(
  packages = "Quillmarsh",
  # Only tar_make() runs blocks on workers: the other functions that read
  # this script (tar_outdated(), which read_blocks() asks, tar_manifest(),
  # ...) need no controller, and so do not spend most of a second loading
  # crew, nor start any worker.
  controller = if (tar_active()) workers(),
  # Only this session reads and writes the store: each worker gets its
  # block's inputs over the network and sends its prediction back, so the
  # workers need not see the store's folder, and none can write into it.
  storage = "main",
  retrieval = "main",
  # A block that fails leaves the others to be computed and kept.
  error = "continue",
  # A stored block is hashed again before every run, so that a damaged
  # file is computed again even where its size and time did not change.
  trust_timestamps = FALSE,
  # A value that the file system did not take whole, as when it is full,
  # fails its target, rather than be kept as if it were done
  # (R/checked-rds.R).
  format = checked_rds()
)

# The model, the points and their blocks take a second or so: this session
# computes them itself, so that they wait for no worker, and only the blocks'
# predictions go to the workers. Every block needs all three, so a failure
# of any (its value not stored, as on a full disk) stops the run with its
# words, rather than go on to blocks that cannot be made. The model and the
# blocks' predictions are computed with one BLAS thread wherever they run
# (R/one-blas-thread.R): their bits do not depend on how many it would use.
list(
  tar_target(model, c(with_one_blas_thread(sunspot_model()), list(computed_with = software_and_data)),
             deployment = "main", error = "stop"),
  tar_target(new_points, new_points_over(prediction_points), deployment = "main", error = "stop"),
  tar_target(blocks, point_blocks(new_points, model, block_bytes), iteration = "list", deployment = "main",
             error = "stop"),
  tar_target(prediction, whole_block(with_one_blas_thread(predict_block(blocks, model)), blocks),
             pattern = map(blocks), iteration = "list")
)
