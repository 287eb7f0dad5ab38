# Gaussian-process regression of the motorcycle-impact data (MASS::mcycle):
# the hyperparameters maximise the likelihood, with rbf_kernel() building the
# covariance and loglik_contrib() scoring it.
library(Quillmarsh)
data(mcycle, package = "MASS")
x <- mcycle$times
y <- mcycle$accel
n <- length(y)
mu <- rep(mean(y), n)

covariance <- function(log_par) {
  rbf_kernel(x, x, exp(log_par[1]), exp(log_par[2])) + diag(exp(log_par[3]), n)
}
objective <- function(log_par) loglik_contrib(covariance(log_par), y, mu)

start <- c(log(5), log(var(y)), log(var(y) / 4))
elapsed <- system.time(
  fit <- optim(start, objective, method = "L-BFGS-B", lower = c(-3, -3, -3), upper = c(5, 12, 12))
)[["elapsed"]]
par <- exp(fit$par)
cat(sprintf("Gaussian-process fit of MASS::mcycle (%d points), optimised in %.2f s\n", n, elapsed))
cat(sprintf("  length scale     %10.4f ms\n", par[1]))
cat(sprintf("  signal variance  %10.4f g^2\n", par[2]))
cat(sprintf("  noise variance   %10.4f g^2\n", par[3]))
cat(sprintf("  negative log-likelihood at the optimum (without n/2 log 2pi): %.6f\n", fit$value))

grid <- seq(min(x), max(x), length.out = 300)
K <- covariance(fit$par)
cross <- rbf_kernel(grid, x, par[1], par[2])
posterior_mean <- mean(y) + cross %*% solve(K, y - mu)
posterior_sd <- sqrt(pmax(par[2] - rowSums(cross * t(solve(K, t(cross)))), 0))

path <- file.path(getwd(), "quillmarsh-mcycle-fit.png")
png(path, width = 900, height = 600, res = 110)
plot(x, y, pch = 16, col = "grey40", xlab = "time after impact (ms)",
     ylab = "head acceleration (g)", main = "GP fit of MASS::mcycle with Quillmarsh")
polygon(c(grid, rev(grid)), c(posterior_mean + 2 * posterior_sd, rev(posterior_mean - 2 * posterior_sd)),
        col = adjustcolor("steelblue", 0.25), border = NA)
lines(grid, posterior_mean, col = "steelblue4", lwd = 2)
legend("bottomright", c("data", "posterior mean", "mean +/- 2 sd"), pch = c(16, NA, 15),
       lty = c(NA, 1, NA), col = c("grey40", "steelblue4", adjustcolor("steelblue", 0.25)), bty = "n")
invisible(dev.off())
cat("Plot written to", path, "\n")
