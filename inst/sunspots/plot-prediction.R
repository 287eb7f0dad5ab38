# The sunspot prediction drawn: every month, the Januaries fitted, and the
# predictive mean with a band of two standard deviations, over all the
# months and over ten years of them. It draws `prediction` (its mean and
# sd) at `new_points`, with `month`, `sunspots` and `model` of the
# session.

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
  points(model$x, sunspots[seq(1, length(sunspots), by = 12)], pch = 16, cex = 0.6, col = "black")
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

