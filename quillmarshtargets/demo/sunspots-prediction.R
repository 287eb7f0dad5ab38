# Prediction at a million points from a Gaussian process fitted to the
# monthly sunspot numbers (datasets::sunspot.month), as a targets pipeline:
# the project that use_gp_prediction() writes, in a folder of R's temporary
# one, run there on two local worker processes (crew). The model is fitted
# and factorised once; the predictive mean and standard deviation then go
# block by block, each block kept in the pipeline's store as soon as it is
# done. Run again, the
# pipeline computes only what is missing or out of date. Draws the
# prediction on the current device, or writes it to
# quillmarsh-sunspots-prediction.png in the folder that
# options(quillmarsh.demo.dir = ...) names, and says where.
#
# The vignette "long-jobs" shows these sections by their labels.

## ---- pipeline-folder ----
library(quillmarshtargets)
folder <- file.path(tempdir(), "sunspots-pipeline")
use_gp_prediction(folder, overwrite = TRUE)

## ---- run-pipeline ----
# The working folder is the pipeline's while it runs, and is this session's
# again afterwards, even when the run fails.
previous_folder <- setwd(folder)
tryCatch({
  elapsed <- system.time(targets::tar_make())[["elapsed"]]
  # read_blocks() refuses blocks that are not current or not in their
  # places.
  parts <- read_blocks("prediction")
  model <- targets::tar_read(prediction_model)
  new_points <- targets::tar_read(prediction_points)
}, finally = setwd(previous_folder))
prediction <- list(
  mean = unlist(lapply(parts, `[[`, "mean"), use.names = FALSE),
  sd = unlist(lapply(parts, `[[`, "sd"), use.names = FALSE)
)

## ---- report ----
month <- as.numeric(time(sunspot.month))
sunspots <- as.numeric(sunspot.month)
cat(sprintf("A GP on %d of the %d months of sunspot.month\n", length(model$x), length(sunspots)))
cat(sprintf("  length scale %.3f years, signal sd %.1f, noise sd %.1f\n",
            model$length_scale, sqrt(model$signal_variance), sqrt(model$noise_variance)))
cat(sprintf("  mean and sd at %d points, %d blocks on 2 workers: %.1f s\n",
            length(new_points), length(parts), elapsed))

## ---- open-png ----
# The plot goes to the current device, as R's own demos draw theirs; to a
# file only where options(quillmarsh.demo.dir = ...) names a folder for it.
demo_dir <- getOption("quillmarsh.demo.dir")
if (!is.null(demo_dir)) {
  path <- file.path(demo_dir, "quillmarsh-sunspots-prediction.png")
  png(path, width = 1000, height = 700, res = 110)
}
# The three panels' layout and margins are undone after the plot.
old_par <- par(no.readonly = TRUE)

## ---- plot-prediction ----
# The plot of Quillmarsh's sunspot example, from month, sunspots,
# new_points, prediction and model.
sys.source(system.file("sunspots", "plot-prediction.R", package = "Quillmarsh"), environment())

## ---- close-png ----
par(old_par)
if (!is.null(demo_dir)) {
  invisible(dev.off())
  cat("Plot written to ", path, "\n", sep = "")
}
