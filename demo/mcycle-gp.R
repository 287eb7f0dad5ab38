# Gaussian-process regression of the motorcycle-impact data (MASS::mcycle):
# the hyperparameters maximise the likelihood, with rbf_kernel() building the
# covariance and loglik_contrib() scoring it. Draws the fit on the current
# device, or writes it to quillmarsh-mcycle-fit.png in the folder that
# options(quillmarsh.demo.dir = ...) names, and says where.
#
# The vignette shows these sections by their labels.

## ---- data ----
library(Quillmarsh)
data(mcycle, package = "MASS")
x <- mcycle$times
y <- mcycle$accel
n <- length(y)
mu <- rep(mean(y), n)  # a constant prior mean

## ---- covariance ----
covariance <- function(log_par) {
  rbf_kernel(x, x, length_scale = exp(log_par[1]), variance = exp(log_par[2])) +
    diag(exp(log_par[3]), n)
}

## ---- objective ----
objective <- function(log_par) loglik_contrib(covariance(log_par), y, mu)

## ---- fit ----
start <- c(log(5), log(var(y)), log(var(y) / 4))
elapsed <- system.time(
  fit <- optim(start, objective, method = "L-BFGS-B",
               lower = c(-3, -3, -3), upper = c(5, 12, 12))
)[["elapsed"]]
hyper <- setNames(exp(fit$par), c("length_scale", "signal_variance", "noise_variance"))
K <- covariance(fit$par)

## ---- report ----
cat(sprintf("Gaussian-process fit of MASS::mcycle (%d points), optimised in %.2f s\n", n, elapsed))
cat(sprintf("  length scale     %10.4f ms\n", hyper[["length_scale"]]))
cat(sprintf("  signal variance  %10.4f g^2\n", hyper[["signal_variance"]]))
cat(sprintf("  noise variance   %10.4f g^2\n", hyper[["noise_variance"]]))
cat(sprintf("  negative log-likelihood at the optimum (without n/2 log 2pi): %.6f\n", fit$value))

## ---- posterior ----
grid <- seq(min(x), max(x), length.out = 300)
cross <- rbf_kernel(grid, x, hyper[["length_scale"]], hyper[["signal_variance"]])
posterior_mean <- mean(y) + drop(cross %*% solve(K, y - mu))
posterior_var <- hyper[["signal_variance"]] - rowSums(cross * t(solve(K, t(cross))))
posterior_sd <- sqrt(pmax(posterior_var, 0))

## ---- open-png ----
# The plot goes to the current device, as R's own demos draw theirs; to a
# file only where options(quillmarsh.demo.dir = ...) names a folder for it.
demo_dir <- getOption("quillmarsh.demo.dir")
if (!is.null(demo_dir)) {
  path <- file.path(demo_dir, "quillmarsh-mcycle-fit.png")
  png(path, width = 900, height = 600, res = 110)
}

## ---- plot-fit ----
plot(x, y, pch = 16, col = "grey40", xlab = "time after impact (ms)",
     ylab = "head acceleration (g)", main = "GP fit of MASS::mcycle with Quillmarsh")
polygon(c(grid, rev(grid)),
        c(posterior_mean + 2 * posterior_sd, rev(posterior_mean - 2 * posterior_sd)),
        col = adjustcolor("steelblue", 0.25), border = NA)
lines(grid, posterior_mean, col = "steelblue4", lwd = 2)
legend("bottomright", c("data", "posterior mean", "mean +/- 2 sd"), pch = c(16, NA, 15),
       lty = c(NA, 1, NA), col = c("grey40", "steelblue4", adjustcolor("steelblue", 0.25)),
       bty = "n")

## ---- close-png ----
if (!is.null(demo_dir)) {
  invisible(dev.off())
  cat("Plot written to ", path, "\n", sep = "")
}
