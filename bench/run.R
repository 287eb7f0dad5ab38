# make bench: times rbf_kernel() and loglik_contrib() against their peers;
# writes bench/results.md, bench/results.png and the summary in README.md.
# Every figure is the median of `repetitions` independent repetitions, each
# in a fresh process (bench/timings.R), shown with its range:
# - the kernel with memory kept: glibc keeps what is freed, so no time goes
#   into first touches; all contenders interleaved in each process;
# - the kernel with fresh memory: glibc as it comes, one call of one
#   contender per process, so that none inherits memory another one freed;
# - the likelihood under R's own BLAS and under OpenBLAS, every contender
#   with the same number of OpenBLAS threads, interleaved in each process.
# Ratios are medians of per-repetition ratios. Then the sanity rule: a row
# whose time grows less than half as fast as its work from one size to the
# next, or whose range spans more than 2x, is run again once; a row still
# out is marked, with what may explain it.
#   R_LIBS=<package>:<peers> Rscript bench/run.R   (run from the checkout)
source("tools/memory-kb.R")
source("bench/update-readme.R")
rscript <- file.path(R.home("bin"), "Rscript")
repetitions <- 9
openblas_threads <- parallel::detectCores()

allocators <- list(
  default = character(),
  # No block is mapped afresh and none handed back, whatever its size.
  keep = c(MALLOC_TRIM_THRESHOLD_ = "17179869184", MALLOC_MMAP_MAX_ = "0")
)
# R's start-up script puts R_LD_LIBRARY_PATH first on the loader's path.
openblas <- c(R_LD_LIBRARY_PATH = paste(readLines("scratch/openblas"), Sys.getenv("R_LD_LIBRARY_PATH"), sep = ":"),
              OPENBLAS_NUM_THREADS = openblas_threads)

kernel_cross <- c("quillmarsh", "floor", "base_r", "kernlab", "hetGP", "GauPro")
kernel_same <- c("quillmarsh_same", "base_r_same", "hetGP_same", "GauPro_same")
loglik_all <- c("quillmarsh", "base_r", "cholesky", "mvtnorm", "mvnfast", "solve_only", "log_det_only")
# Rounds, and calls per round, at each size of the interleaved series.
plans <- list(
  kernel = rbind(`1` = c(30, 50), `100` = c(30, 20), `1000` = c(8, 1), `3000` = c(2, 1), `6000` = c(1, 1)),
  loglik = rbind(`10` = c(50, 100), `100` = c(40, 5), `1000` = c(2, 1), `2000` = c(1, 1))
)
series <- list(
  kernel_call = list(label = "kernel, one point", task = "kernel", env = allocators$keep,
                     sizes = 1, contenders = c(kernel_cross, kernel_same), fresh = FALSE),
  kernel_kept = list(label = "kernel, memory kept", task = "kernel", env = allocators$keep,
                     sizes = c(100, 1000, 3000, 6000), contenders = c(kernel_cross, kernel_same), fresh = FALSE),
  # From 1000 on: a 100 x 100 result is below the size at which glibc maps
  # memory afresh, so it always comes from memory the process already has.
  kernel_fresh = list(label = "kernel, fresh memory", task = "kernel", env = allocators$default,
                      sizes = c(1000, 3000, 6000), contenders = kernel_cross, fresh = TRUE),
  loglik_reference = list(label = "likelihood, R's own BLAS", task = "loglik", env = allocators$default,
                          sizes = c(10, 100, 1000, 2000), contenders = loglik_all, fresh = FALSE),
  loglik_openblas = list(label = sprintf("likelihood, OpenBLAS (%d threads)", openblas_threads), task = "loglik",
                         env = openblas, sizes = c(10, 100, 1000, 2000), contenders = loglik_all, fresh = FALSE)
)

run_child <- function(env, script, args) {
  output <- system2(rscript, c("--vanilla", script, args), stdout = TRUE,
                    env = if (length(env)) paste0(names(env), "=", shQuote(env)))
  status <- attr(output, "status")
  if (!is.null(status) && status != 0) stop(script, " failed")
  output
}

# Each contender is compared with Quillmarsh and with base R given the same
# input: one vector twice, or two vectors.
reference_of <- function(contender, of = "quillmarsh") {
  ifelse(grepl("_same$", contender), paste0(of, "_same"), of)
}

# One repetition of one series at one size: `targets` are the rows being
# measured, with their references alongside for the per-repetition ratios.
# Returns seconds per call, one row per contender.
run_repetition <- function(name, size, targets, repetition, batch) {
  s <- series[[name]]
  contenders <- intersect(s$contenders, unique(c(targets, reference_of(targets), reference_of(targets, "base_r"))))
  run_one <- function(wanted, rounds_calls, mode) {
    path <- tempfile(fileext = ".rds")
    run_child(s$env, "bench/timings.R", c(s$task, size, paste(wanted, collapse = ","), rounds_calls, mode, path))
    readRDS(path)
  }
  rows <- if (s$fresh) {
    # A rotating order, so that no contender always follows the same one.
    order <- (seq_along(contenders) + repetition - 2) %% length(contenders) + 1
    do.call(rbind, lapply(contenders[order], run_one, rounds_calls = c(1, 1), mode = "fresh"))
  } else {
    checked <- batch == 1 && repetition == 1 && (s$task == "loglik" || size <= 1000)
    run_one(contenders, plans[[s$task]][as.character(size), ], if (checked) "check" else "plain")
  }
  cbind(series = name, size = size, repetition = repetition, batch = batch,
        target = rows$contender %in% targets, rows)
}

# Runs every repetition of the groups given (a data frame of series, size
# and targets, a list column), repetition by repetition, so that a drift of
# the machine reaches every group alike.
run_batch <- function(groups, batch) {
  do.call(rbind, lapply(seq_len(repetitions), function(repetition) {
    message(sprintf("%s batch %d, repetition %d of %d", format(Sys.time(), "%H:%M:%S"),
                    batch, repetition, repetitions))
    do.call(rbind, lapply(seq_len(nrow(groups)), function(i) {
      run_repetition(groups$series[[i]], groups$size[[i]], groups$targets[[i]], repetition, batch)
    }))
  }))
}

# Each row's figures, from the last batch that measured it: the median
# seconds and their range, and the medians and ranges of per-repetition
# ratios to Quillmarsh (Quillmarsh's time over the row's) and to base R (the
# row's time over base R's).
rows_of <- function(times) {
  keys <- unique(times[times$target, c("series", "size", "contender")])
  do.call(rbind, lapply(seq_len(nrow(keys)), function(i) {
    key <- keys[i, ]
    same_key <- times$series == key$series & times$size == key$size
    batch <- max(times$batch[same_key & times$target & times$contender == key$contender])
    in_batch <- times[same_key & times$batch == batch, ]
    seconds_of <- function(contender) {
      rows <- in_batch[in_batch$contender == contender, ]
      setNames(rows$seconds, rows$repetition)[as.character(seq_len(repetitions))]
    }
    own <- seconds_of(key$contender)
    sorted <- sort(own)
    to_quillmarsh <- seconds_of(reference_of(key$contender)) / own
    to_base <- own / seconds_of(reference_of(key$contender, "base_r"))
    rows <- in_batch[in_batch$contender == key$contender, ]
    slowest <- rows[which.max(rows$seconds), ]
    fastest <- rows[which.min(rows$seconds), ]
    data.frame(key, batch = batch, median = median(own), low = sorted[[1]], high = sorted[[length(sorted)]],
               next_low = sorted[[2]], next_high = sorted[[length(sorted) - 1]],
               ratio = median(to_quillmarsh), ratio_low = min(to_quillmarsh), ratio_high = max(to_quillmarsh),
               over_base = median(to_base), over_base_low = min(to_base), over_base_high = max(to_base),
               slowest_steal = slowest$steal, slowest_load = slowest$load,
               fastest_steal = fastest$steal, fastest_load = fastest$load)
  }))
}

row_in <- function(rows, series, size, contender) {
  rows[rows$series == series & rows$size == size & rows$contender == contender, ]
}

# The sanity rule. Returns one row per finding: a range wider than 2x, or a
# time that grows less than half as fast as the work from the previous size
# (n^2 for a kernel; n^3 for a likelihood from n = 100).
sanity_findings <- function(rows) {
  findings <- list()
  for (i in seq_len(nrow(rows))) {
    row <- rows[i, ]
    if (row$high > 2 * row$low) {
      findings[[length(findings) + 1]] <- data.frame(row[c("series", "size", "contender")], kind = "range",
                                                      from = NA, growth = row$high / row$low, expected = 2)
    }
    sizes <- series[[row$series]]$sizes
    previous <- rev(sizes[sizes < row$size])[1]
    power <- if (series[[row$series]]$task == "kernel") 2 else 3
    if (is.na(previous) || (power == 3 && previous < 100)) next
    before <- row_in(rows, row$series, previous, row$contender)
    growth <- row$median / before$median
    expected <- (row$size / previous)^power
    if (growth < expected / 2) {
      findings[[length(findings) + 1]] <- data.frame(row[c("series", "size", "contender")], kind = "growth",
                                                      from = previous, growth = growth, expected = expected)
    }
  }
  do.call(rbind, c(list(data.frame(series = character(), size = numeric(), contender = character(),
                                   kind = character(), from = numeric(), growth = numeric(),
                                   expected = numeric())), findings))
}

# What may explain a finding that a rerun did not clear, from the figures
# measured; "" when nothing measured explains it.
explanation <- function(finding, rows) {
  row_at <- function(series, size, contender) row_in(rows, series, size, contender)
  if (finding$kind == "range") {
    row <- row_at(finding$series, finding$size, finding$contender)
    if (row$slowest_steal - row$fastest_steal > 0.05 || row$slowest_load > openblas_threads + 0.5) {
      return(sprintf(paste("a busy host: while the slowest repetition ran, other guests took %.0f%% of the",
                           "CPU time and the load average was %.1f; while the fastest ran, %.0f%% and %.1f"),
                     100 * row$slowest_steal, row$slowest_load, 100 * row$fastest_steal, row$fastest_load))
    }
    # Compared with a partner timed in the same repetitions (Quillmarsh, or
    # for Quillmarsh base R), a row whose spread the partner shares shows the
    # machine's speed changing, not the row's.
    own_reference <- finding$contender == reference_of(finding$contender)
    partner <- reference_of(finding$contender, if (own_reference) "base_r" else "quillmarsh")
    over_partner <- if (own_reference) c(row$over_base_low, row$over_base_high) else 1 / c(row$ratio_high, row$ratio_low)
    if (over_partner[[2]] / over_partner[[1]] <= 2) {
      return(sprintf(paste("the machine's speed changing between repetitions: %s, timed in the same",
                           "repetitions, changed alike, and this row's time over its time spans only %s"),
                     partner, span(over_partner[[1]], over_partner[[2]])))
    }
    # One repetition far from all the others is something that happened
    # while it ran, not the row's own spread.
    slow_apart <- row$next_high <= 2 * row$low
    if (slow_apart || row$high <= 2 * row$next_low) {
      rest <- if (slow_apart) c(row$low, row$next_high) else c(row$next_low, row$high)
      return(sprintf("a disturbance during one repetition: it took %s, and the other %d span only %s",
                     duration(if (slow_apart) row$high else row$low), repetitions - 1,
                     span(rest[[1]], rest[[2]], duration)))
    }
    return("")
  }
  before <- row_at(finding$series, finding$from, finding$contender)$median
  after <- row_at(finding$series, finding$size, finding$contender)$median
  # A cost per call, whatever n: a kernel's at one point, a likelihood's at
  # the smallest size.
  kernel <- series[[finding$series]]$task == "kernel"
  call_size <- if (kernel) 1 else min(series[[finding$series]]$sizes)
  call <- row_at(if (kernel) "kernel_call" else finding$series, call_size, finding$contender)$median
  if (call >= before / 2 || (after - call) / (before - call) >= finding$expected / 2) {
    return(sprintf(paste("a cost per call that does not grow with n: %s at n = %d, %.0f%% of its time at n = %d"),
                   duration(call), call_size, 100 * call / before, finding$from))
  }
  if (kernel) return("")
  # OpenBLAS's threads cost more than they save on small matrices, which
  # makes a row's time at the smaller size too long to grow from.
  if (finding$series == "loglik_openblas") {
    single_threaded <- row_at("loglik_reference", finding$from, finding$contender)$median
    if (before > single_threaded) {
      return(sprintf(paste("OpenBLAS's %d threads, which cost more than they save on a small matrix: at n = %d",
                           "this row took %s, against %s under R's own BLAS"),
                     openblas_threads, finding$from, duration(before), duration(single_threaded)))
    }
  }
  # Under a BLAS that gains speed with size, every factorisation grows less
  # than n^3, the bare Cholesky included: this comes first.
  factorisation <- function(size) row_at(finding$series, size, "log_det_only")$median
  blas_growth <- factorisation(finding$size) / factorisation(finding$from)
  if (blas_growth < finding$expected && finding$growth >= blas_growth / 2) {
    return(sprintf(paste("a BLAS that does more per second on larger matrices: Armadillo's LU factorisation",
                         "alone (log_det_only) grew %.3g-fold from n = %d, and this row at least half as much"),
                   blas_growth, finding$from))
  }
  # Work beyond the bare Cholesky factorisation and solve, such as a check
  # that K is symmetric, grows as n^2.
  beyond_cholesky <- function(size) {
    row_at(finding$series, size, finding$contender)$median - row_at(finding$series, size, "cholesky")$median
  }
  extra_growth <- beyond_cholesky(finding$size) / beyond_cholesky(finding$from)
  if (beyond_cholesky(finding$from) > before / 2 && extra_growth < finding$expected / 2) {
    return(sprintf(paste("work beyond a bare Cholesky factorisation and solve, of order n^2 rather than n^3:",
                         "%s of its %s at n = %d, and it grew %.3g-fold from there"),
                   duration(beyond_cholesky(finding$from)), duration(before), finding$from, extra_growth))
  }
  ""
}

fmt <- function(x, digits = 3) formatC(x, digits = digits, format = "g", flag = "#")
duration <- function(seconds) {
  vapply(seconds * 1000, function(ms) {
    if (ms < 0.1) sprintf("%.3g µs", ms * 1000) else if (ms < 1000) sprintf("%.3g ms", ms) else sprintf("%.3g s", ms / 1000)
  }, "")
}
span <- function(low, high, format = function(x) fmt(x, 2)) sprintf("%s–%s", format(low), format(high))

started <- Sys.time()
message(sprintf("make bench: %d repetitions of every row", repetitions))
first_groups <- do.call(rbind, lapply(names(series), function(name) {
  data.frame(series = name, size = series[[name]]$sizes,
             targets = I(rep(list(series[[name]]$contenders), length(series[[name]]$sizes))))
}))
times <- run_batch(first_groups, batch = 1)
rows <- rows_of(times)
first_findings <- sanity_findings(rows)

# A finding's rows run again once: the row itself, and for a growth the row
# at the smaller size too. Where Quillmarsh or base R runs again, every
# contender at that size runs with it, so that the times and ratios shown
# side by side come from the same repetitions.
is_reference <- function(contender) {
  contender == reference_of(contender) | contender == reference_of(contender, "base_r")
}
if (nrow(first_findings) > 0) {
  again <- unique(rbind(
    first_findings[c("series", "size", "contender")],
    setNames(first_findings[first_findings$kind == "growth", c("series", "from", "contender")],
             c("series", "size", "contender"))
  ))
  keys <- unique(again[c("series", "size")])
  groups <- data.frame(keys, targets = I(lapply(seq_len(nrow(keys)), function(i) {
    targets <- again$contender[again$series == keys$series[[i]] & again$size == keys$size[[i]]]
    if (any(is_reference(targets))) series[[keys$series[[i]]]]$contenders else targets
  })))
  message(sprintf("sanity rule: %d rows out, running %d rows again", nrow(first_findings),
                  sum(lengths(groups$targets))))
  times <- rbind(times, run_batch(groups, batch = 2))
  rows <- rows_of(times)
}
findings <- sanity_findings(rows)
findings$why <- vapply(seq_len(nrow(findings)), function(i) explanation(findings[i, ], rows), "")
flagged <- function(series, size, contender) {
  any(findings$series == series & findings$size == size & findings$contender == contender)
}

peak_memory <- do.call(rbind, lapply(names(allocators), function(name) {
  peak_kb <- function(n) as.numeric(run_child(allocators[[name]], "bench/peak_memory.R", n))
  small <- peak_kb(10)
  large <- peak_kb(3000)
  data.frame(allocator = name, baseline_mb = small / 1024, large_mb = large / 1024,
             result_mb = 3000^2 * 8 / 2^20, ratio = (large - small) * 1024 / (3000^2 * 8))
}))

row_of <- function(series, size, contender) row_in(rows, series, size, contender)
mark <- function(row) if (flagged(row$series, row$size, row$contender)) " †" else ""

# A summary cell: Quillmarsh's median time and range; a peer's median time
# and Quillmarsh's time over it (median and range of per-repetition ratios).
summary_cell <- function(row) {
  if (row$contender == "quillmarsh") {
    sprintf("%s (%s)%s", duration(row$median), span(row$low, row$high, duration), mark(row))
  } else {
    sprintf("%s; %s (%s)%s", duration(row$median), fmt(row$ratio, 2), span(row$ratio_low, row$ratio_high), mark(row))
  }
}
summary_row <- function(label, series, size, contenders) {
  cells <- vapply(contenders, function(contender) summary_cell(row_of(series, size, contender)), "")
  sprintf("| %s | %s |", label, paste(cells, collapse = " | "))
}

kernel_peers <- c("quillmarsh", "base_r", "kernlab", "hetGP", "GauPro")
loglik_peers <- c("quillmarsh", "base_r", "cholesky", "mvtnorm", "mvnfast")
floor_row <- function(series, size) row_of(series, size, "floor")
same_over_two <- function(series, size) {
  pair <- times[times$series == series & times$size == size & times$batch == 1 &
                  times$contender %in% c("quillmarsh", "quillmarsh_same"), ]
  by_repetition <- tapply(seq_len(nrow(pair)), pair$repetition, function(i) {
    pair$seconds[i][pair$contender[i] == "quillmarsh_same"] / pair$seconds[i][pair$contender[i] == "quillmarsh"]
  })
  c(median = median(by_repetition), low = min(by_repetition), high = max(by_repetition))
}
same_1000 <- same_over_two("kernel_kept", 1000)
machine <- this_machine()
summary_lines <- c(
  sprintf(paste("Run on %s (%s). Medians of %d repetitions. Quillmarsh: its time (range); a peer: its time;",
                "Quillmarsh's time ÷ the peer's, median (range) of per-repetition ratios; below 1, Quillmarsh is",
                "faster."),
          format(Sys.Date()), machine, repetitions),
  "† marks a row the sanity rule flags; `bench/results.md` says why it may be so.",
  "",
  "| kernel, n × n | Quillmarsh | base R | kernlab | hetGP | GauPro |",
  "|---|---|---|---|---|---|",
  summary_row("1000, memory kept", "kernel_kept", 1000, kernel_peers),
  summary_row("6000, memory kept", "kernel_kept", 6000, kernel_peers),
  summary_row("1000, fresh memory", "kernel_fresh", 1000, kernel_peers),
  summary_row("3000, fresh memory", "kernel_fresh", 3000, kernel_peers),
  summary_row("6000, fresh memory", "kernel_fresh", 6000, kernel_peers),
  "",
  "| likelihood, n | Quillmarsh | base R (`solve`, `determinant`) | Cholesky (`chol`, `backsolve`) | mvtnorm | mvnfast |",
  "|---|---|---|---|---|---|",
  unlist(lapply(c("loglik_reference", "loglik_openblas"), function(name) vapply(series[[name]]$sizes, function(n) {
    blas <- if (name == "loglik_openblas") sprintf("OpenBLAS, %d threads", openblas_threads) else "R's own BLAS"
    summary_row(sprintf("%d, %s", n, blas), name, n, loglik_peers)
  }, ""))),
  "",
  sprintf(paste(
    "A bare compiled loop writing the same values into memory already touched takes %s (%s) and %s (%s)",
    "of the kernel's time at 1000 × 1000 and 6000 × 6000 with memory kept, and %s (%s) of it with a fresh",
    "6000 × 6000 result: the rest is the first touches of new memory. One vector passed twice takes %s (%s)",
    "of the time of two (1000 × 1000, memory kept). A 3000 × 3000 kernel's peak memory exceeds a small",
    "one's by %s× its own %s MB."),
    fmt(1 / floor_row("kernel_kept", 1000)$ratio, 2),
    span(1 / floor_row("kernel_kept", 1000)$ratio_high, 1 / floor_row("kernel_kept", 1000)$ratio_low),
    fmt(1 / floor_row("kernel_kept", 6000)$ratio, 2),
    span(1 / floor_row("kernel_kept", 6000)$ratio_high, 1 / floor_row("kernel_kept", 6000)$ratio_low),
    fmt(1 / floor_row("kernel_fresh", 6000)$ratio, 2),
    span(1 / floor_row("kernel_fresh", 6000)$ratio_high, 1 / floor_row("kernel_fresh", 6000)$ratio_low),
    fmt(same_1000[["median"]], 2), span(same_1000[["low"]], same_1000[["high"]]),
    fmt(peak_memory$ratio[peak_memory$allocator == "default"], 3), fmt(peak_memory$result_mb[1], 3))
)

table_of <- function(name) {
  chosen <- rows[rows$series == name, ]
  chosen <- chosen[order(chosen$size, match(chosen$contender, series[[name]]$contenders)), ]
  c("| n | contender | median | range | Quillmarsh ÷ contender (range) | ÷ base R (range) |",
    "|---|---|---|---|---|---|",
    vapply(seq_len(nrow(chosen)), function(i) {
      row <- chosen[i, ]
      sprintf("| %d | %s%s | %s | %s | %s (%s) | %s (%s) |", row$size, row$contender, mark(row),
              duration(row$median), span(row$low, row$high, duration), fmt(row$ratio, 2),
              span(row$ratio_low, row$ratio_high), fmt(row$over_base, 2),
              span(row$over_base_low, row$over_base_high))
    }, ""))
}

finding_lines <- function(findings) {
  if (nrow(findings) == 0) return("- none")
  vapply(seq_len(nrow(findings)), function(i) {
    f <- findings[i, ]
    what <- if (f$kind == "range") {
      sprintf("its slowest repetition took %.2f times its fastest", f$growth)
    } else {
      sprintf("its time grew %.3g-fold from n = %d, where the work grows %.3g-fold", f$growth, f$from, f$expected)
    }
    sprintf("- %s, n = %d, %s: %s%s", series[[f$series]]$label, f$size, f$contender, what,
            if ("why" %in% names(f)) if (nzchar(f$why)) paste0(". May be so because of ", f$why) else ". No cause found" else "")
  }, "")
}

# Agreement with the previous run on this machine, if any: each run's median
# within the other run's range, for times and for ratios to base R. The
# ratios come from the same repetitions, so a change in the whole machine's
# speed between the runs moves the times but not the ratios.
#
# Even on a machine whose speed never changes, chance alone leaves some rows
# out: the share of rows in which one run's median of k repetitions lies
# outside the other's range, when all 2k come from one distribution. With
# m = (k + 1) / 2, a median lies below the other run's minimum when the m
# lowest of the 2k are all its run's; four such events, of which the two
# pairs "one run's m lowest, the other's m highest" can happen together.
chance_disagreement <- function(k) {
  m <- (k + 1) / 2
  (4 * choose(2 * k - m, k - m) - 2 * choose(2 * k - 2 * m, k - m)) / choose(2 * k, k)
}
# The last commit that changed what is timed (the package and the timing
# scripts), "-dirty" when these have changes not committed, so that the
# comparison says when the runs measured different code.
code_version <- function() {
  timed <- c("DESCRIPTION", "R", "src", "bench/timings.R", "bench/floor.cpp", "bench/loglik_parts.cpp")
  git <- function(...) suppressWarnings(system2("git", c(..., "--", timed), stdout = TRUE, stderr = FALSE))
  commit <- git("log", "-1", "--format=%h")
  if (length(commit) != 1 || !is.null(attr(commit, "status"))) return("unknown")
  if (length(git("status", "--porcelain"))) paste0(commit, "-dirty") else commit
}
previous_path <- "scratch/bench-rows.rds"
code <- code_version()
agreement_lines <- if (file.exists(previous_path)) {
  previous <- readRDS(previous_path)
  previous_code <- if (is.null(previous$code)) "unknown" else previous$code
  both <- merge(rows, previous$rows, by = c("series", "size", "contender"), suffixes = c("", "_before"))
  agree <- function(value, low, high) {
    before <- function(column) both[[paste0(column, "_before")]]
    both[[value]] >= before(low) & both[[value]] <= before(high) &
      before(value) >= both[[low]] & before(value) <= both[[high]]
  }
  within <- agree("median", "low", "high")
  peers <- both$contender != "base_r"
  out <- both[!within, ]
  chance <- chance_disagreement(repetitions)
  c(sprintf(paste("Against the run before, of %s: in %d of %d rows, each run's median time lies within the",
                  "other's range; in %d of %d rows of peers, each run's median time ÷ base R's lies within the",
                  "other's range (a change in the whole machine's speed between runs moves times, not ratios)."),
            previous$written, sum(within), nrow(both),
            sum(agree("over_base", "over_base_low", "over_base_high")[peers]), sum(peers)),
    sprintf(paste("On a machine whose speed never changed, chance alone would leave %.1f%% of rows out",
                  "with %d repetitions, about %.0f of %d."),
            100 * chance, repetitions, chance * nrow(both), nrow(both)),
    if (previous_code == code) {
      sprintf("Both runs measured the same code (%s).", code)
    } else {
      sprintf("The runs measured different code: %s before, %s now.", previous_code, code)
    },
    if (nrow(out)) c("", sprintf("- %s, n = %d, %s: %s (%s) now, %s (%s) before", vapply(out$series, function(name) {
      series[[name]]$label
    }, ""), out$size, out$contender, duration(out$median), span(out$low, out$high, duration),
    duration(out$median_before), span(out$low_before, out$high_before, duration))))
} else {
  "No run before this one on this machine."
}
written <- format(Sys.time(), "%Y-%m-%d %H:%M %Z")
saveRDS(list(rows = rows, written = written, code = code), previous_path)

lines <- c(
  "# Benchmark results",
  "",
  sprintf("Written by `make bench` on %s, in %.0f minutes.", written,
          as.numeric(difftime(Sys.time(), started, units = "mins"))),
  "",
  sprintf("- Machine: %s", machine),
  sprintf("- %s; Rcpp %s, RcppArmadillo %s; kernlab %s, hetGP %s, GauPro %s, mvtnorm %s, mvnfast %s",
          R.version.string, packageVersion("Rcpp"), packageVersion("RcppArmadillo"), packageVersion("kernlab"),
          packageVersion("hetGP"), packageVersion("GauPro"), packageVersion("mvtnorm"), packageVersion("mvnfast")),
  sprintf("- R's own BLAS: %s; LAPACK: %s", sessionInfo()$BLAS, La_library()),
  sprintf(paste("- OpenBLAS: Debian's libopenblas0-pthread from %s, chosen for its runs through R_LD_LIBRARY_PATH,",
                "with OPENBLAS_NUM_THREADS=%d for every contender (one thread per core, as a session gets by default)"),
          readLines("scratch/openblas"), openblas_threads),
  sprintf(paste("- Every figure: the median of %d repetitions, each in a fresh R process, and its range (min–max);",
                "ratios are medians of per-repetition ratios. Every peer is first checked to give Quillmarsh's values."),
          repetitions),
  "- Memory kept: glibc told to keep what is freed (MALLOC_MMAP_MAX_=0, a huge MALLOC_TRIM_THRESHOLD_), so",
  "  no time goes into first touches of new memory; contenders interleaved round by round in each process.",
  "  From n = 1000, R's garbage is collected before each round, untimed, so that no call pays for collecting",
  "  what another left.",
  "- Fresh memory: glibc as it comes; each process makes one call of one contender after a warm-up on ten",
  "  points, so the result is memory that the system hands over afresh, and no contender inherits memory",
  "  another one freed. From n = 1000: a 100 × 100 result is always served from memory the process has.",
  "- Sanity rule: a row whose range spans more than 2×, or whose time grows less than half as fast as its",
  "  work from the size before (n² for a kernel, n³ for a likelihood from n = 100), is run again once, with",
  "  every contender at its size when it is Quillmarsh's or base R's; a row still out is marked † and listed",
  "  below with what may explain it.",
  "",
  "## Summary",
  "",
  summary_lines,
  "",
  "## Sanity checks",
  "",
  sprintf("Out on the first run (%d), each run again once:", nrow(first_findings)),
  "",
  finding_lines(first_findings),
  "",
  "Still out after running again (marked †):",
  "",
  finding_lines(findings),
  "",
  "## Against the run before",
  "",
  agreement_lines,
  "",
  "## rbf_kernel(x1, x2), and rbf_kernel(x, x) (`_same`)",
  "",
  "`floor` is the same six operations and `exp` written into memory already allocated and touched; the",
  "`_same` contenders are given one vector of n points, and compared with `quillmarsh_same` and `base_r_same`.",
  "",
  "### Memory kept",
  "",
  table_of("kernel_kept"),
  "",
  "### Fresh memory",
  "",
  table_of("kernel_fresh"),
  "",
  "### One point: what a call costs whatever its size",
  "",
  table_of("kernel_call"),
  "",
  "## loglik_contrib (symmetric positive-definite K, n × n)",
  "",
  "`solve_only` and `log_det_only` are Armadillo's two factorisations on their own;",
  "what loglik_contrib costs beyond their sum is everything else.",
  "",
  "### R's own BLAS",
  "",
  table_of("loglik_reference"),
  "",
  sprintf("### OpenBLAS, %d threads", openblas_threads),
  "",
  table_of("loglik_openblas"),
  "",
  "## Peak resident memory, 3000 × 3000 kernel over a 10 × 10 baseline",
  "",
  "| allocator | baseline (MB) | 3000 × 3000 (MB) | result size (MB) | extra / result size |",
  "|---|---|---|---|---|",
  with(peak_memory, sprintf("| %s | %s | %s | %s | %s |", allocator, fmt(baseline_mb),
                            fmt(large_mb), fmt(result_mb), fmt(ratio, 3)))
)
writeLines(lines, "bench/results.md")
update_readme("make bench", summary_lines)

# Each contender's time over base R's, median and range of per-repetition
# ratios, one panel per series; a hollow point is a row marked †.
png("bench/results.png", width = 1600, height = 1150, res = 120)
par(mfrow = c(2, 2), mar = c(4.5, 4.5, 3, 8.5), oma = c(0, 0, 2, 0))
plot_series <- function(name, contenders) {
  chosen <- rows[rows$series == name & rows$contender %in% contenders, ]
  colours <- setNames(seq_along(contenders), contenders)
  # Each contender a little to the side, so that the whiskers do not overlap.
  shift <- setNames(exp(0.05 * (seq_along(contenders) - (length(contenders) + 1) / 2)), contenders)
  x <- chosen$size * shift[chosen$contender]
  plot(x, chosen$over_base, log = "xy", type = "n", xlab = "n", ylab = "time ÷ base R's time",
       ylim = range(chosen$over_base_low, chosen$over_base_high), main = series[[name]]$label,
       xaxt = "n")
  axis(1, at = series[[name]]$sizes, labels = format(series[[name]]$sizes, big.mark = ",", trim = TRUE))
  abline(h = 1, col = "grey60", lty = 3)
  for (contender in contenders) {
    line <- chosen[chosen$contender == contender, ]
    line <- line[order(line$size), ]
    at <- line$size * shift[[contender]]
    segments(at, line$over_base_low, at, line$over_base_high, col = colours[[contender]])
    for (end in c("over_base_low", "over_base_high")) {
      segments(at / 1.025, line[[end]], at * 1.025, line[[end]], col = colours[[contender]])
    }
    hollow <- mapply(flagged, line$series, line$size, line$contender)
    lines(at, line$over_base, col = colours[[contender]], lwd = 2)
    points(at, line$over_base, pch = ifelse(hollow, 1, 16), col = colours[[contender]], cex = 1.2)
  }
  text(10^par("usr")[2], 1, "base R", pos = 4, xpd = NA, cex = 0.8, col = "grey40")
  # At the foot of the margin: where every ratio is below base R's, the
  # "base R" label stands at the top.
  legend(10^par("usr")[2], 10^par("usr")[3], contenders, col = colours, lwd = 2, pch = 16, bty = "n",
         cex = 0.85, xpd = NA, xjust = 0, yjust = 0)
}
kernel_contenders <- c("quillmarsh", "floor", "kernlab", "hetGP", "GauPro")
plot_series("kernel_kept", kernel_contenders)
plot_series("kernel_fresh", kernel_contenders)
plot_series("loglik_reference", c("quillmarsh", "cholesky", "mvtnorm", "mvnfast"))
plot_series("loglik_openblas", c("quillmarsh", "cholesky", "mvtnorm", "mvnfast"))
mtext(sprintf("Time ÷ base R's: median and range of %d repetitions; a hollow point is a row marked †", repetitions),
      outer = TRUE, cex = 0.95)
invisible(dev.off())
cat(lines, sep = "\n")
