# The sunspot model and its blocked prediction: a Gaussian process fitted to
# the January of every year of datasets::sunspot.month, factorised once,
# then asked for its predictive mean and standard deviation at new points,
# block by block. vignette("prediction-at-scale", package = "Quillmarsh")
# shows these sections by their labels.

## ---- fit ----
# The hyperparameters maximise the likelihood of the Januaries; the model
# keeps what prediction needs: the Cholesky factor of the covariance
# (K = t(R) %*% R) and the weights K^-1 (y - mu), computed once.
sunspot_model <- function() {
  month <- as.numeric(time(sunspot.month))
  sunspots <- as.numeric(sunspot.month)
  january <- seq(1, length(sunspots), by = 12)
  x <- month[january]
  y <- sunspots[january]
  n <- length(y)
  mu <- mean(y)
  covariance <- function(log_par) {
    rbf_kernel(x, x, length_scale = exp(log_par[1]), variance = exp(log_par[2])) +
      diag(exp(log_par[3]), n)
  }
  objective <- function(log_par) loglik_contrib(covariance(log_par), y, rep(mu, n))
  fit <- optim(c(log(2), log(var(y)), log(var(y) / 10)), objective, method = "L-BFGS-B",
               lower = c(-3, 0, 0), upper = c(4, 15, 15))
  hyper <- exp(fit$par)
  R <- chol(covariance(fit$par))
  list(x = x, mu = mu, R = R, weights = backsolve(R, backsolve(R, y - mu, transpose = TRUE)),
       length_scale = hyper[[1]], signal_variance = hyper[[2]], noise_variance = hyper[[3]])
}

## ---- predict-block ----
# The predictive mean and standard deviation at the points of one block. The
# block's n x b cross-covariance is the largest matrix formed, and no more
# than two of its size live at a time.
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

## ---- new-points ----
# Where to predict: `count` points evenly over the months of sunspot.month.
new_points_over <- function(count) {
  month <- as.numeric(time(sunspot.month))
  seq(min(month), max(month), length.out = count)
}
