# Replaces what README.Rmd holds between the markers
# "<!-- written by TOOL: start -->" and "<!-- written by TOOL: end -->";
# make then knits README.md from it (tools/readme.sh).
update_readme <- function(tool, lines) {
  readme <- readLines("README.Rmd")
  first <- grep(sprintf("<!-- written by %s: start -->", tool), readme, fixed = TRUE)
  last <- grep(sprintf("<!-- written by %s: end -->", tool), readme, fixed = TRUE)
  stopifnot(length(first) == 1, length(last) == 1, first < last)
  writeLines(c(readme[seq_len(first)], lines, readme[last:length(readme)]), "README.Rmd")
}

# The machine a benchmark ran on, as its README section says (memory_kb()
# from tools/memory-kb.R).
this_machine <- function() {
  cpu <- sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1])
  sprintf("%s, %d cores, %.0f GB", cpu, parallel::detectCores(), memory_kb("MemTotal", "/proc/meminfo") / 2^20)
}
