# One prediction job of make bench-predict, in a fresh process: a GP
# conditioned on 2,000 months of sunspot.month, asked by one method for its
# predictive mean, or mean and standard deviation, at P new points. Prints
# one line: seconds, the peak resident memory of the prediction (kB, the
# model already in memory), the memory held before it (kB), the bytes of one
# block's largest matrices, the workers' peak (kB; 0 in one process or where
# not measured), and for the blocked mean the seconds of its kernels alone
# and of its matrix-vector products alone, and for Slurm the seconds its
# one-node cluster took to start and to stop. Saves the prediction to OUTPUT.
# `workers` and `pipeline` run on WORKERS local worker processes (2 by
# default): future_lapply() on a PSOCK cluster, and the blocks as the
# branches of a targets pipeline set up as the article's (storage in the
# main process, every stored block hashed again before the run, the
# workers' heap as worker_r_arguments() of quillmarshtargets sets it) on crew's local
# workers, its time that of tar_make() and tar_read() of the blocks.
# Blocks hold BLOCK_POINTS new points each.
#   Rscript bench/predict_one.R <blocked|workers|pipeline|slurm|direct|hetGP|GauPro> \
#     <mean|sd> <P> <output.rds> <block_points> [<workers>]
args <- commandArgs(trailingOnly = TRUE)
method <- args[[1]]
task <- args[[2]]
P <- as.numeric(args[[3]])
output <- args[[4]]
block_size <- as.numeric(args[[5]])
worker_count <- if (length(args) > 5) as.integer(args[[6]]) else 2L
source("tools/memory-kb.R")
library(Quillmarsh)

# The model: every 1.6th month, with the hyperparameters that the demo's
# fit to the Januaries gives.
month <- as.numeric(time(sunspot.month))
sunspots <- as.numeric(sunspot.month)
chosen <- round(seq(1, length(sunspots), length.out = 2000))
x <- month[chosen]
y <- sunspots[chosen]
length_scale <- 1.84
signal_variance <- 1773
noise_variance <- 209
R <- chol(rbf_kernel(x, x, length_scale, signal_variance) + diag(noise_variance, length(x)))
model <- list(x = x, mu = mean(y), R = R,
              weights = backsolve(R, backsolve(R, y - mean(y), transpose = TRUE)),
              length_scale = length_scale, signal_variance = signal_variance)
new_points <- seq(min(month), max(month), length.out = P)

# The pipeline's block function, for the mean and the standard deviation.
source("inst/sunspots/sunspots.R")
source("inst/sunspots/blocks.R")
# The same without the standard deviation.
predict_mean_block <- function(points, model) {
  cross <- rbf_kernel(model$x, points, model$length_scale, model$signal_variance)
  mean <- model$mu + drop(crossprod(cross, model$weights))
  rm(cross)
  invisible(gc(full = FALSE))
  list(mean = mean)
}
block_function <- if (task == "mean") predict_mean_block else predict_block
# What the blocks need: the mean needs no Cholesky factor, and a worker or
# job that is sent one (32 MB) spends seconds receiving it; a Slurm job's
# share goes through a compressed file.
block_model <- if (task == "mean") model[c("x", "mu", "weights", "length_scale", "signal_variance")] else model
blocks <- split(new_points, ceiling(seq_along(new_points) / block_size))
block_bytes <- 8 * length(x) * block_size * if (task == "mean") 1 else 2

combine <- function(parts) {
  lapply(setNames(nm = names(parts[[1]])), function(name) {
    unlist(lapply(parts, `[[`, name), use.names = FALSE)
  })
}

peers <- function() {
  X <- matrix(x)
  XX <- matrix(new_points)
  switch(method,
    hetGP = {
      fit <- hetGP::mleHomGP(X, y, covtype = "Gaussian", known = list(
        theta = 2 * length_scale^2, g = noise_variance / signal_variance, beta0 = model$mu))
      fit$nu_hat <- signal_variance
      function() {
        p <- predict(fit, XX)
        list(mean = p$mean, sd = sqrt(pmax(p$sd2, 0)))
      }
    },
    GauPro = {
      kernel <- GauPro::k_Gaussian(beta = log10(1 / (2 * length_scale^2)), s2 = signal_variance,
                                   beta_est = FALSE, s2_est = FALSE)
      fit <- GauPro::gpkm(X, y, kernel = kernel, nug = noise_variance / signal_variance,
                          nug.est = FALSE, trend = GauPro::trend_c$new(m = model$mu, m_est = FALSE),
                          normalize = FALSE, parallel = FALSE, verbose = 0)
      function() {
        p <- fit$pred(XX, se.fit = task == "sd")
        # GauPro's standard error is that of a new observation, noise included.
        if (task == "mean") list(mean = p) else list(mean = p$mean, sd = sqrt(pmax(p$se^2 - noise_variance, 0)))
      }
    }
  )
}

# The blocks on a one-node Slurm cluster of this machine's 2 CPUs, started
# as the package's Slurm test starts it. Each job costs seconds of
# submission, queueing and R's start, so there is one job per CPU.
cluster <- NULL
cluster_seconds <- c(NA, NA)
if (method == "slurm") {
  source("quillmarshtargets/tests/testthat/helper-slurm.R")
  if (!identical(Sys.info()[["effective_user"]], "root") || length(slurm_programs_missing()) > 0) {
    stop("the Slurm cluster needs root, and Debian's slurm-wlm and munge")
  }
  cluster_seconds[[1]] <- system.time(cluster <- start_slurm_cluster())[["elapsed"]]
  # Should the prediction fail, the cluster still stops as R exits.
  reg.finalizer(cluster$daemons$munged, function(...) stop_slurm_cluster(cluster), onexit = TRUE)
  session <- slurm_session(cluster)
  do.call(Sys.setenv, as.list(session$envvars))
  options(session$options)
  slurm_plan()
}

workers <- NULL
on_local_workers <- function() {
  workers <<- parallelly::makeClusterPSOCK(worker_count, rscript_libs = .libPaths())
  future::plan(future::cluster, workers = workers)
}

# The blocks as the branches of a targets pipeline in a folder of its own,
# with the article's options, on crew's local workers.
worker_r_arguments <- quillmarshtargets::worker_r_arguments
blocks_per_branch <- 16
through_pipeline <- function() {
  folder <- tempfile("pipeline-")
  dir.create(folder)
  # A branch of a few blocks, so that each takes a second or so: targets'
  # own work per branch (its hashes, its metadata, its file) is then small
  # beside the branch's.
  batches <- unname(split(blocks, ceiling(seq_along(blocks) / blocks_per_branch)))
  saveRDS(list(batches = batches, model = block_model, block_function = block_function),
          file.path(folder, "inputs.rds"))
  writeLines(c(
    "library(targets)",
    sprintf("tar_option_set(packages = 'Quillmarsh', storage = 'main', retrieval = 'main', error = 'continue',
            trust_timestamps = FALSE, controller = crew::crew_controller_local(workers = %d, seconds_idle = 30,
            r_arguments = %s))", worker_count, deparse1(worker_r_arguments(8 * length(x) * block_size))),
    "list(",
    "  tar_target(inputs, 'inputs.rds', format = 'file'),",
    "  tar_target(model, readRDS(inputs)$model),",
    "  tar_target(block_function, readRDS(inputs)$block_function),",
    "  tar_target(batches, readRDS(inputs)$batches, iteration = 'list'),",
    "  tar_target(prediction, lapply(batches, block_function, model = model), pattern = map(batches),",
    "             iteration = 'list')",
    ")"), file.path(folder, "_targets.R"))
  function() {
    previous <- setwd(folder)
    on.exit(setwd(previous))
    targets::tar_make(reporter = "silent")
    combine(unlist(unname(targets::tar_read(prediction)), recursive = FALSE))
  }
}
predict_all <- switch(method,
  blocked = function() combine(lapply(blocks, block_function, model = block_model)),
  workers = {
    on_local_workers()
    function() {
      combine(future.apply::future_lapply(blocks, block_function, model = block_model, future.seed = TRUE))
    }
  },
  pipeline = through_pipeline(),
  slurm = function() {
    combine(future.apply::future_lapply(blocks, block_function, model = block_model, future.seed = TRUE,
                                        future.chunk.size = ceiling(length(blocks) / 2)))
  },
  direct = function() {
    cross <- rbf_kernel(new_points, model$x, model$length_scale, model$signal_variance)
    mean <- model$mu + drop(cross %*% model$weights)
    if (task == "mean") return(list(mean = mean))
    v <- backsolve(model$R, t(cross), transpose = TRUE)
    list(mean = mean, sd = sqrt(pmax(model$signal_variance - colSums(v^2), 0)))
  },
  peers()
)

# The peak is measured from here: Linux resets VmHWM when 5 is written to
# clear_refs.
invisible(gc())
writeLines("5", "/proc/self/clear_refs")
baseline_kb <- memory_kb("VmRSS")
seconds <- system.time(prediction <- predict_all())[["elapsed"]]
peak_kb <- memory_kb("VmHWM")
workers_kb <- if (is.null(workers)) 0 else sum(unlist(parallel::clusterCall(workers, memory_kb, "VmHWM")))
saveRDS(prediction, output)
if (!is.null(cluster)) cluster_seconds[[2]] <- system.time(stop_slurm_cluster(cluster))[["elapsed"]]

# The blocked mean's two parts, each over the same blocks.
parts_seconds <- c(NA, NA)
if (method == "blocked" && task == "mean") {
  kernel_seconds <- system.time(for (points in blocks) {
    rbf_kernel(model$x, points, model$length_scale, model$signal_variance)
    invisible(gc(full = FALSE))
  })[["elapsed"]]
  cross <- rbf_kernel(model$x, blocks[[1]], model$length_scale, model$signal_variance)
  product_seconds <- system.time(for (points in blocks) crossprod(cross, model$weights))[["elapsed"]]
  parts_seconds <- c(kernel_seconds, product_seconds)
}
cat(seconds, peak_kb, baseline_kb, block_bytes, workers_kb, parts_seconds, cluster_seconds, "\n")
