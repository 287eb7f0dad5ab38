# make bench-large: the largest square kernel that each method builds on this
# machine. In a fresh process each, one at a time, n grows until the method
# fails or its peak memory passes the limit; the address space of each
# process is capped just above that limit, so that a method runs out of
# memory with R's error instead of exhausting the machine. Writes
# bench/largest.md and the README's table.
limit_gb <- 22
sizes <- seq(10000, 70000, by = 10000)
methods <- c("quillmarsh", "base_r", "kernlab")
source("bench/update-readme.R")
source("bench/capped.R")

build_once <- function(method, n) {
  job <- run_capped("bench/largest_one.R", c(method, n), limit_gb)
  figures <- if (job$failed) c(NA, NA) else job$fields
  message(sprintf("%-10s n = %5d: %s", method, n,
                  if (job$failed) "failed" else sprintf("%.1f s, %.1f GB", figures[1], figures[2] / 2^20)))
  data.frame(method = method, n = n, built = !job$failed, seconds = figures[1],
             peak_gb = figures[2] / 2^20, error = job$error)
}

results <- do.call(rbind, lapply(methods, function(method) {
  rows <- list()
  for (n in sizes) {
    rows[[length(rows) + 1]] <- build_once(method, n)
    last <- rows[[length(rows)]]
    if (!last$built || last$peak_gb > limit_gb) break
  }
  do.call(rbind, rows)
}))

cell <- function(row) {
  if (row$built) sprintf("%.1f s, %.1f GB", row$seconds, row$peak_gb) else "fails"
}
table_lines <- c(
  sprintf("| n (result size) | %s |", paste(methods, collapse = " | ")),
  paste0("|", strrep("---|", length(methods) + 1)),
  vapply(sort(unique(results$n)), function(n) {
    cells <- vapply(methods, function(method) {
      row <- results[results$method == method & results$n == n, ]
      if (nrow(row) == 0) "" else cell(row)
    }, character(1))
    sprintf("| %d (%.1f GB) | %s |", n, n^2 * 8 / 2^30, paste(cells, collapse = " | "))
  }, character(1))
)
failures <- results[!results$built, ]
write_report(
  "bench/largest.md", "The largest kernel",
  c(sprintf("Written by `make bench-large` on %s: one n x n kernel per fresh process, time and",
            format(Sys.time(), "%Y-%m-%d %H:%M %Z")),
    sprintf("peak resident memory, each process's address space capped at %d GB (GB: 2^30 bytes).", limit_gb + 1)),
  table_lines,
  sprintf("- %s at n = %d: %s", failures$method, failures$n, failures$error)
)
update_readme("make bench-large", table_lines)
