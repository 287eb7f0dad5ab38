# A memory figure in kB from a /proc file: the process's own (VmRSS, VmHWM in
# /proc/self/status) or the machine's (MemTotal in /proc/meminfo).
memory_kb <- function(field, file = "/proc/self/status") {
  line <- grep(paste0("^", field, ":"), readLines(file), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}
