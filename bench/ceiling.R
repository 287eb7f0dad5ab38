# A machine's own ceiling for the sunspot pipeline's blocks: `workers`
# independent processes at once, each computing `blocks_each` blocks of the
# pipeline at `points` points alone (bench/scaling_one.R's `one`), with
# nothing shared but the machine (its memory bandwidth, its caches, its
# clock). A job of such blocks on `workers` workers can at best take as long
# as one of those processes takes for its share. Returns the median of
# their seconds per block.
seconds_per_block_alone <- function(workers, points = 3e6, blocks_each = 24) {
  scratch <- tempfile("ceiling-")
  dir.create(scratch)
  on.exit(unlink(scratch, recursive = TRUE))
  go <- file.path(scratch, "go")
  block_count <- sunspot_block_count(points)
  starts <- ((seq_len(workers) - 1) * blocks_each) %% (block_count - blocks_each) + 1
  outputs <- file.path(scratch, sprintf("alone-%d", seq_len(workers)))
  processes <- lapply(seq_len(workers), function(i) {
    processx::process$new(file.path(R.home("bin"), "Rscript"),
                          c("--vanilla", "bench/scaling_one.R", "one", 1, points, outputs[[i]],
                            starts[[i]], starts[[i]] + blocks_each - 1, go),
                          stdout = "|", stderr = "2>&1", cleanup = TRUE)
  })
  while (!all(file.exists(paste0(outputs, ".ready")))) {
    if (!all(vapply(processes, function(p) p$is_alive(), logical(1)))) stop("a ceiling process ended before it started")
    Sys.sleep(0.05)
  }
  file.create(go)
  seconds <- vapply(processes, function(p) {
    p$wait()
    as.numeric(tail(strsplit(trimws(p$read_all_output()), "\n")[[1]], 1))
  }, numeric(1))
  message(sprintf("ceiling       %2d workers: %.2f s a block", workers, median(seconds) / blocks_each))
  median(seconds) / blocks_each
}

# The number of blocks of the sunspot pipeline at `points` points, by its
# own functions, with no points made.
sunspot_block_count <- function(points, block_bytes = 30 * 2^20) {
  code <- new.env(parent = asNamespace("Quillmarsh"))
  sys.source(system.file("sunspots", "sunspots.R", package = "Quillmarsh"), code)
  ceiling(points / asNamespace("quillmarshtargets")$block_size(code$sunspot_model(), block_bytes))
}
