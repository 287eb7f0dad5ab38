# Computes one n x n kernel of two different vectors and prints the
# process's peak resident memory in kB.
#   Rscript bench/peak_memory.R <n>
n <- as.integer(commandArgs(trailingOnly = TRUE)[[1]])
library(Quillmarsh)
x <- seq(0, 10, length.out = n)
kernel <- rbf_kernel(x, x + 0.5, 0.8, 2)
status <- readLines("/proc/self/status")
cat(as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE))), "\n")
