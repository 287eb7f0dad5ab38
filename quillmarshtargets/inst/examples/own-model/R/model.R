# A model of one's own: a Gaussian process on noisy readings of a signal
# with a slow trend and a fast wiggle, under the sum of a long and a short
# squared-exponential kernel (Quillmarsh's rbf_kernel()), its
# hyperparameters fixed. fit_model() returns what tar_gp_prediction() asks
# of a model: a list holding `x`, the points it was fitted to, and whatever
# its block function needs: here the Cholesky factor of the covariance and
# the weights K^-1 y, computed once.

## ---- own-model ----
covariance <- function(a, b) {
  Quillmarsh::rbf_kernel(a, b, length_scale = 2, variance = 1) +
    Quillmarsh::rbf_kernel(a, b, length_scale = 0.2, variance = 0.1)
}

fit_model <- function() {
  x <- seq(0, 10, length.out = 400)
  y <- sin(x) + 0.3 * sin(7 * x) + stats::rnorm(length(x), sd = 0.05)
  R <- chol(covariance(x, x) + diag(0.05^2, length(x)))
  list(x = x, R = R, weights = backsolve(R, backsolve(R, y, transpose = TRUE)))
}

# The predictive mean and standard deviation at one block of points.
predict_block <- function(points, model) {
  cross <- covariance(model$x, points)
  v <- backsolve(model$R, cross, transpose = TRUE)
  list(mean = drop(crossprod(cross, model$weights)),
       sd = sqrt(pmax(1.1 - colSums(v^2), 0)))
}
