# What the benchmarks that run one job per fresh process share: running a
# job with its address space capped, and writing the report.

# Runs an R script in a fresh process whose address space is capped just
# above LIMIT_GB, so that running out of memory is R's own error rather than
# the machine's, with any NAME=VALUE in ENV. Returns whether it failed, the
# fields of its last line of output, and R's error message.
run_capped <- function(script, args, limit_gb, env = character()) {
  rscript <- file.path(R.home("bin"), "Rscript")
  command <- sprintf("ulimit -v %d; exec env %s %s --vanilla %s %s 2>&1",
                     (limit_gb + 1) * 2^20, paste(env, collapse = " "), shQuote(rscript),
                     script, paste(args, collapse = " "))
  output <- suppressWarnings(system2("sh", c("-c", shQuote(command)), stdout = TRUE))
  failed <- !is.null(attr(output, "status"))
  list(
    failed = failed,
    fields = if (!failed) type.convert(strsplit(trimws(tail(output, 1)), " +")[[1]], as.is = TRUE),
    error = if (failed) trimws(sub("^Error[^:]*:", "", grep("Error|cannot|Killed", output, value = TRUE)[1])) else ""
  )
}

# Writes a report to PATH and prints it: a title, what was run (lines), the
# table, any notes, and where a method failed.
write_report <- function(path, title, about, table_lines, failures, notes = character()) {
  lines <- c(
    paste("#", title),
    "",
    about,
    "",
    table_lines,
    "",
    if (length(notes)) c(notes, ""),
    "Where a method failed:",
    "",
    if (length(failures)) failures else "- none"
  )
  writeLines(lines, path)
  cat(lines, sep = "\n")
}
