# Prediction at a million points from a Gaussian process fitted to the
# monthly sunspot numbers (datasets::sunspot.month). The model is factorised
# once; the predictive mean and standard deviation then go block by block,
# each block needing only its own cross-covariance from rbf_kernel(), and the
# blocks run as futures on two local worker processes. Draws the prediction
# on the current device, or writes it to quillmarsh-sunspots-prediction.png
# in the folder that options(quillmarsh.demo.dir = ...) names, and says where.
#
# The vignette "prediction-at-scale" shows these sections by their labels.

for (package in c("future.apply", "progressr")) {
  if (!requireNamespace(package, quietly = TRUE)) {
    stop(sprintf("this demo needs the %s package: install.packages(\"%s\")", package, package))
  }
}

## ---- data ----
library(Quillmarsh)
month <- as.numeric(time(sunspot.month))
sunspots <- as.numeric(sunspot.month)
# The model is conditioned on the January of every year.
january <- seq(1, length(sunspots), by = 12)
x <- month[january]
y <- sunspots[january]
n <- length(y)
mu <- mean(y)

## ---- fit ----
covariance <- function(log_par) {
  rbf_kernel(x, x, length_scale = exp(log_par[1]), variance = exp(log_par[2])) +
    diag(exp(log_par[3]), n)
}
objective <- function(log_par) loglik_contrib(covariance(log_par), y, rep(mu, n))
fit <- optim(c(log(2), log(var(y)), log(var(y) / 10)), objective, method = "L-BFGS-B",
             lower = c(-3, 0, 0), upper = c(4, 15, 15))
hyper <- setNames(exp(fit$par), c("length_scale", "signal_variance", "noise_variance"))

## ---- factorise ----
# Once for all predictions: K = t(R) %*% R, and the weights K^-1 (y - mu).
R <- chol(covariance(fit$par))
model <- list(
  x = x, mu = mu, R = R,
  weights = backsolve(R, backsolve(R, y - mu, transpose = TRUE)),
  length_scale = hyper[["length_scale"]], signal_variance = hyper[["signal_variance"]]
)

## ---- predict-block ----
# The predictive mean and standard deviation of the sunspot curve at the
# points of one block. The block's n x b cross-covariance is the largest
# matrix formed, and no more than two of its size live at a time.
predict_block <- function(points, model) {
  cross <- rbf_kernel(model$x, points, model$length_scale, model$signal_variance)
  mean <- model$mu + drop(crossprod(cross, model$weights))
  v <- backsolve(model$R, cross, transpose = TRUE)
  rm(cross)
  sd <- sqrt(pmax(model$signal_variance - colSums(v^2), 0))
  rm(v)
  # R frees dead matrices only when it next collects garbage; a quick
  # collection now keeps the blocks' matrices from piling up until then.
  invisible(gc(full = FALSE))
  list(mean = mean, sd = sd)
}

## ---- blocks ----
# Blocks sized in bytes: each block's largest matrices, n x b doubles, stay
# under 32 MB, glibc's largest threshold for serving an allocation with
# fresh pages from the system. Below it, R gets the memory of one block's
# matrices back for the next block, without first touching new pages.
new_points <- seq(min(month), max(month), length.out = 1e6)
block_size <- floor(30 * 2^20 / (8 * n))
blocks <- split(new_points, ceiling(seq_along(new_points) / block_size))

## ---- keep-blocks ----
# FUN(block, ...) for every block on the futures' plan, with each block's
# value kept in a file of its own in `folder` by the process that computed
# it, as soon as it is done. The missing blocks are shared out as
# future_lapply() shares them, one future per worker (per block where the
# plan has no fixed number of workers, as on a batch scheduler), and every
# future is waited for. When a job or a worker is lost, the call then fails,
# naming the blocks not computed and what the futures reported; called
# again, it computes only those. `folder` must be one that every worker and
# job can write to: on a cluster, the shared file system. Each block done
# is one step of progress (progressr).
keep_blocks <- function(blocks, FUN, ..., folder) {
  dir.create(folder, recursive = TRUE, showWarnings = FALSE)
  files <- file.path(folder, sprintf("block-%06d.rds", seq_along(blocks)))
  missing <- which(!file.exists(files))
  args <- list(...)
  progress <- progressr::progressor(along = missing)
  futures_count <- min(length(missing), future::nbrOfWorkers())
  shares <- split(missing, ceiling(seq_along(missing) * futures_count / length(missing)))
  futures <- lapply(shares, function(share) {
    tryCatch(keep_share(blocks[share], files[share], FUN, args, progress), error = identity)
  })
  failures <- Filter(Negate(is.null), lapply(futures, function(share) {
    if (inherits(share, "error")) share else tryCatch({ future::value(share); NULL }, error = identity)
  }))
  lost <- which(!file.exists(files))
  if (length(lost) > 0) {
    stop(sprintf("%d of %d blocks were not computed (%s); calling keep_blocks() again computes only these.%s",
                 length(lost), length(blocks), paste("block", lost, collapse = ", "),
                 paste0("\nThe futures reported: ", vapply(failures, conditionMessage, ""), collapse = "")),
         call. = FALSE)
  }
  setNames(lapply(files, readRDS), names(blocks))
}

# One future that computes the blocks given, keeping each in its file. The
# future's globals go to the same place as those of FUN, so they have names
# that FUN's are unlikely to have.
keep_share <- function(share_blocks, share_files, share_FUN, share_args, share_progress) {
  future::future({
    for (share_k in seq_along(share_blocks)) {
      keep_block(share_blocks[[share_k]], share_files[[share_k]], share_FUN, share_args, share_progress)
    }
  }, seed = TRUE)
}

# Written under another name first and renamed when complete, so that a
# process killed while writing leaves no block that looks done.
keep_block <- function(block, file, FUN, args, progress) {
  value <- do.call(FUN, c(list(block), args))
  partial <- paste0(file, ".partial")
  saveRDS(value, partial)
  file.rename(partial, file)
  progress(sub("[.]rds$", "", basename(file)))
}

## ---- predict-futures ----
library(future.apply)
plan(multisession, workers = 2)
folder <- file.path(tempdir(), "sunspot-blocks")
elapsed <- system.time(progressr::with_progress(
  parts <- keep_blocks(blocks, predict_block, model = model, folder = folder)
))[["elapsed"]]
plan(sequential)
prediction <- list(
  mean = unlist(lapply(parts, `[[`, "mean"), use.names = FALSE),
  sd = unlist(lapply(parts, `[[`, "sd"), use.names = FALSE)
)

## ---- report ----
cat(sprintf("A GP on %d of the %d months of sunspot.month\n", n, length(sunspots)))
cat(sprintf("  length scale %.3f years, signal sd %.1f, noise sd %.1f\n",
            hyper[["length_scale"]], sqrt(hyper[["signal_variance"]]),
            sqrt(hyper[["noise_variance"]])))
cat(sprintf("  mean and sd at %d points, %d blocks on 2 workers: %.1f s\n",
            length(new_points), length(blocks), elapsed))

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
plot_prediction <- function(from, to, main) {
  shown <- new_points >= from & new_points <= to
  band <- c(prediction$mean[shown] + 2 * prediction$sd[shown],
            rev(prediction$mean[shown] - 2 * prediction$sd[shown]))
  plot(month, sunspots, type = "n", xlim = c(from, to), ylim = range(band, sunspots),
       xlab = "year", ylab = "sunspot number",
       main = sprintf(main, floor(from), floor(to), format(sum(shown), big.mark = ",")))
  polygon(c(new_points[shown], rev(new_points[shown])), band,
          col = adjustcolor("steelblue", 0.3), border = NA)
  points(month, sunspots, pch = 16, cex = 0.3, col = "grey60")
  points(x, y, pch = 16, cex = 0.6, col = "black")
  lines(new_points[shown], prediction$mean[shown], col = "steelblue4", lwd = 1.5)
}
layout(matrix(1:3), heights = c(0.5, 3, 2))
par(mar = c(0, 0, 0, 0), cex = 0.9)
plot.new()
legend("center", c("each month", "Januaries, fitted", "predictive mean", "mean +/- 2 sd"),
       pch = c(16, 16, NA, 15), lty = c(NA, NA, 1, NA), pt.cex = c(0.6, 1, NA, 2),
       col = c("grey60", "black", "steelblue4", adjustcolor("steelblue", 0.3)),
       horiz = TRUE, bty = "n")
par(mar = c(4, 4, 2.5, 1))
plot_prediction(min(month), max(month), "Sunspots %d to %d: the GP at %s points")
plot_prediction(1955, 1965, "%d to %d: %s of the predicted points")

## ---- close-png ----
par(old_par)
if (!is.null(demo_dir)) {
  invisible(dev.off())
  cat("Plot written to ", path, "\n", sep = "")
}
