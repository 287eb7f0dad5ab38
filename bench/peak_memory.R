# Computes one n x n kernel of two different vectors and prints the
# process's peak resident memory in kB.
#   Rscript bench/peak_memory.R <n>
n <- as.integer(commandArgs(trailingOnly = TRUE)[[1]])
library(Quillmarsh)
source("tools/memory-kb.R")
x <- seq(0, 10, length.out = n)
kernel <- rbf_kernel(x, x + 0.5, 0.8, 2)
cat(memory_kb("VmHWM"), "\n")
