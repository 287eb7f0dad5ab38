# Builds one n x n kernel with one method and prints its time in seconds and
# the process's peak resident memory in kB; R's own error if it cannot.
#   Rscript bench/largest_one.R <method> <n>
args <- commandArgs(trailingOnly = TRUE)
method <- args[[1]]
n <- as.numeric(args[[2]])
source("tools/memory-kb.R")
length_scale <- 0.8
variance <- 2
x <- seq(0, 10, length.out = n)
build <- switch(method,
  quillmarsh = function() Quillmarsh::rbf_kernel(x, x, length_scale, variance),
  base_r = function() exp(-0.5 * outer(x, x, "-")^2 / length_scale^2) * variance,
  kernlab = function() {
    X <- as.matrix(x)
    variance * kernlab::kernelMatrix(kernlab::rbfdot(sigma = 1 / (2 * length_scale^2)), X)
  }
)
seconds <- system.time(kernel <- build())[["elapsed"]]
cat(seconds, memory_kb("VmHWM"), "\n")
