test_that("elements are the six rounded operations, bit for bit", {
  set.seed(42)
  sizes <- list(c(1, 1), c(3, 1), c(1, 5), c(2, 3), c(70, 130), c(257, 200))
  for (size in sizes) {
    x1 <- rnorm(size[1], sd = 3)
    x2 <- runif(size[2], -5, 5)
    for (length_scale in c(0.3, 1, 7.25)) {
      expect_identical(
        rbf_kernel(x1, x2, length_scale, 1.7),
        six_step_kernel(x1, x2, length_scale, 1.7)
      )
    }
  }
})

test_that("elements are R's own arithmetic to within two units in the last place", {
  # Checked where the exact reference above cannot be compiled (on CRAN):
  # R's exp() may differ from the C library's in the last bit.
  set.seed(43)
  x1 <- rnorm(70, sd = 3)
  x2 <- runif(130, -5, 5)
  d <- outer(x1, x2, "-")
  for (length_scale in c(0.3, 1, 7.25)) {
    in_r <- exp((d * d) * -0.5 / length_scale^2) * 1.7
    relative <- abs(rbf_kernel(x1, x2, length_scale, 1.7) - in_r) / pmax(in_r, .Machine$double.xmin)
    expect_lte(max(relative), 2 * .Machine$double.eps)
  }
})

test_that("at tiny exponents the kernel is the C library's exp(), which R's exp() need not be", {
  # Exponents in (-1e-6, 0]. R 4.6.1's exp() returns the rounded 1 + v for
  # some of them, one unit in the last place from the C library's value.
  set.seed(5)
  d <- runif(50000, 0, sqrt(2e-6))
  v <- d * d * -0.5
  kernel <- rbf_kernel(d, 0, 1, 1)[, 1]
  expect_identical(kernel, c_library_exp(v))
  r_exp <- exp(v)
  apart <- kernel != r_exp
  expect_identical(abs(kernel[apart] - r_exp[apart]), rep(2^-53, sum(apart)))
})

test_that("one vector passed twice gives the same exactly symmetric matrix", {
  set.seed(7)
  # Sizes around the 128-point tiles of the mirrored computation.
  for (n in c(1, 2, 3, 127, 128, 129, 300)) {
    x <- rnorm(n, sd = 2)
    kernel <- rbf_kernel(x, x, 0.9, 2.5)
    expect_identical(kernel, six_step_kernel(x, x, 0.9, 2.5))
    expect_identical(kernel, t(kernel))
    expect_identical(kernel, rbf_kernel(x, x + 0, 0.9, 2.5))
  }
})

test_that("large results, long columns included, have the same values", {
  set.seed(11)
  # Results of several MB, and columns longer than the band of rows between
  # two interrupt checks.
  x <- runif(1500, 0, 20)
  expect_identical(rbf_kernel(x, x, 1.1, 3), six_step_kernel(x, x, 1.1, 3))
  expect_identical(rbf_kernel(x, x[1:900] + 0.1, 1.1, 3), six_step_kernel(x, x[1:900] + 0.1, 1.1, 3))
  long <- runif(600000, 0, 20)
  expect_identical(rbf_kernel(long, c(3, 7), 0.6, 2), six_step_kernel(long, c(3, 7), 0.6, 2))
})

test_that("a block of the kernel is that block of the whole kernel, bit for bit", {
  set.seed(16)
  # Long enough for several 128-point tiles of the mirrored computation.
  x1 <- c(rnorm(300, sd = 3), NaN, NA, Inf, -Inf, 0, 0)
  x2 <- c(runif(200, -5, 5), NA, Inf, 0)
  blocks <- list(
    contiguous = list(rows = 1:150, cols = 101:203),
    scattered = list(rows = sort(sample(length(x1), 90)), cols = sample(length(x2), 70)),
    single = list(rows = 302, cols = 5)
  )
  for (length_scale in c(0.8, 0, Inf, -Inf, NaN)) {
    whole <- rbf_kernel(x1, x2, length_scale, 1.3)
    whole_same <- rbf_kernel(x1, x1, length_scale, 1.3)
    for (name in names(blocks)) {
      rows <- blocks[[name]]$rows
      cols <- blocks[[name]]$cols
      label <- sprintf("%s block, length scale %s", name, length_scale)
      expect_same_values(rbf_kernel(x1[rows], x2[cols], length_scale, 1.3),
                         whole[rows, cols, drop = FALSE], label = label)
      # A block on the diagonal of the kernel of a vector with itself takes the
      # mirrored path, as the whole does; one off the diagonal the general path.
      on_diagonal <- x1[rows]
      expect_same_values(rbf_kernel(on_diagonal, on_diagonal, length_scale, 1.3),
                         whole_same[rows, rows, drop = FALSE], label = paste(label, "on the diagonal"))
      off_rows <- setdiff(seq_along(x1), rows)[seq_along(cols)]
      expect_same_values(rbf_kernel(x1[rows], x1[off_rows], length_scale, 1.3),
                         whole_same[rows, off_rows, drop = FALSE], label = paste(label, "off the diagonal"))
    }
  }
})

test_that("NA and NaN points give NA rows and columns on every path", {
  x1 <- c(0.5, NA, 2, NaN, -1)
  x2 <- c(NaN, 1, 3, NA)
  expect_same_values(rbf_kernel(x1, x2, 1.3, 2), six_step_kernel(x1, x2, 1.3, 2))
  kernel <- rbf_kernel(x1, x1, 1.3, 2)
  expect_same_values(kernel, six_step_kernel(x1, x1, 1.3, 2))
  expect_identical(which(is.na(kernel)), which(is.na(t(kernel))))
  expect_identical(is.na(kernel[, 1]), is.na(x1))
})

test_that("degenerate scalars and points follow IEEE arithmetic silently", {
  tiny <- 1e-200
  cases <- list(
    # expected: the elements in column-major order
    list(name = "equal points", x1 = c(1, 1), x2 = 1, length_scale = 2, variance = 3,
         expected = c(3, 3)),
    list(name = "zero length scale", x1 = c(0, 1), x2 = 0, length_scale = 0, variance = 2,
         expected = c(NaN, 0)),
    list(name = "underflowing length scale squared", x1 = c(0, 1), x2 = 0, length_scale = tiny, variance = 2,
         expected = c(NaN, 0)),
    list(name = "negative length scale", x1 = c(0, 1), x2 = c(0, 2), length_scale = -0.5, variance = 1,
         expected = rbf_kernel(c(0, 1), c(0, 2), 0.5, 1)),
    list(name = "infinite length scale", x1 = c(0, 1e100), x2 = 5, length_scale = Inf, variance = 2,
         expected = c(2, 2)),
    list(name = "minus infinite length scale", x1 = c(0, 1e100), x2 = 5, length_scale = -Inf, variance = 2,
         expected = c(2, 2)),
    list(name = "NaN length scale", x1 = c(0, 1), x2 = c(0, 2), length_scale = NaN, variance = 1,
         expected = rep(NaN, 4)),
    list(name = "NA length scale", x1 = c(0, 1), x2 = c(0, 2), length_scale = NA, variance = 1,
         expected = rep(NA_real_, 4)),
    list(name = "far apart points", x1 = 0, x2 = 1000, length_scale = 1, variance = 5,
         expected = 0),
    list(name = "negative variance", x1 = c(0, 1), x2 = 0, length_scale = 1, variance = -2,
         expected = c(-2, -2 * exp(-0.5))),
    list(name = "zero variance", x1 = c(0, 1), x2 = 0, length_scale = 1, variance = 0,
         expected = c(0, 0)),
    list(name = "zero length scale and variance", x1 = c(0, 1), x2 = 0, length_scale = 0, variance = 0,
         expected = c(NaN, 0)),
    list(name = "infinite variance", x1 = c(0, 50), x2 = 0, length_scale = 1, variance = Inf,
         expected = c(Inf, NaN)),
    list(name = "NaN variance", x1 = c(0, 1), x2 = 0, length_scale = 1, variance = NaN,
         expected = c(NaN, NaN)),
    list(name = "infinite points", x1 = c(Inf, -Inf), x2 = c(1, Inf), length_scale = 1, variance = 1,
         expected = c(0, 0, NaN, 0)),
    list(name = "infinite point, zero length scale", x1 = Inf, x2 = 1, length_scale = 0, variance = 1,
         expected = 0)
  )
  for (case in cases) {
    expect_silent(kernel <- rbf_kernel(case$x1, case$x2, case$length_scale, case$variance))
    expected <- matrix(case$expected, length(case$x1), length(case$x2))
    expect_same_values(kernel, expected, label = case$name)
  }
  negative <- rbf_kernel(c(0, 1, 2), 0.5, 1, -3)
  expect_true(all(negative <= 0 & negative >= -3))
})

test_that("the result is a plain double matrix, empty dimensions included", {
  named <- rbf_kernel(c(a = 1, b = 2), c(c = 3), 1, 1)
  expect_identical(attributes(named), list(dim = c(2L, 1L)))
  expect_identical(typeof(named), "double")
  for (size in list(c(0, 3), c(3, 0), c(0, 0))) {
    # No element is computed, so the scalars are converted but never used.
    empty <- rbf_kernel(numeric(size[1]), numeric(size[2]), NaN, NaN)
    expect_identical(empty, matrix(numeric(0), size[1], size[2]))
  }
})

test_that("more than 2^32 - 1 elements are refused before any allocation", {
  error <- caught(rbf_kernel(1:65536, 1:65536, 1, 1))
  expect_identical(class(error), c("std::logic_error", "C++Error", "error", "condition"))
  expect_identical(
    conditionMessage(error),
    "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD"
  )
})

test_that("a result too large for memory fails with R's error and leaves nothing behind", {
  skip_if_not(nzchar(Sys.which("prlimit")) && file.exists("/proc/self/status"),
              "no prlimit (util-linux) to limit a child's memory with")
  # 65,535 x 65,537 passes the size test, but its 32 GB cannot be had by a
  # child whose address space may grow by no more than 1 GB, whatever the
  # machine's memory, swap or overcommit.
  child <- run_in_child(function() {
    library(Quillmarsh)
    status <- readLines("/proc/self/status")
    size_kb <- as.numeric(gsub("[^0-9]", "", grep("^VmSize:", status, value = TRUE)))
    system2("prlimit", c("--pid", Sys.getpid(), sprintf("--as=%.0f", size_kb * 1024 + 2^30)))
    set.seed(3)
    expected_draw <- runif(1)
    set.seed(3)
    error <- tryCatch(rbf_kernel(1:65535, 1:65537, 1, 1), error = identity)
    list(message = conditionMessage(error), class = class(error), draw = runif(1),
         expected_draw = expected_draw, next_kernel = rbf_kernel(c(0, 2), 1, 1, 1))
  })
  expect_match(child$value$message, "^cannot allocate vector of size 32\\.0 Gb")
  expect_false("C++Error" %in% child$value$class)
  expect_identical(child$value$draw, child$value$expected_draw)
  expect_identical(child$value$next_kernel, six_step_kernel(c(0, 2), 1, 1, 1))
})

test_that("Ctrl-C stops a long kernel, and the same process then works as before", {
  skip_on_cran()
  skip_if_not_installed("callr")
  skip_if_not_installed("ps")
  # A kernel that takes seconds here, judged by the speed of a small one, of
  # no more than 3.2 GB and a quarter of the memory available.
  small <- seq(0, 1, length.out = 1000)
  seconds_per_element <- system.time(rbf_kernel(small, small + 0.5, 1, 1))[["elapsed"]] / 1e6
  n <- round(min(sqrt(4 / max(seconds_per_element, 1e-10)), 20000, sqrt(available_memory_bytes() / 4 / 8)))

  child <- callr::r_bg(function(n) {
    library(Quillmarsh)
    x <- seq(0, 1, length.out = n)
    set.seed(1)
    # The child's own size just before the call, so that a parent slow to
    # read it cannot take a size already grown by the kernel for the start.
    cat("calling", ps::ps_memory_info()[["rss"]], "\n")
    finished <- FALSE
    condition <- tryCatch({
      rbf_kernel(x, x + 0.5, 1, 1)
      finished <- TRUE
      NULL
    }, interrupt = identity)
    list(
      class = class(condition),
      finished = finished,
      random = runif(1),
      next_kernel = rbf_kernel(c(0, 1, 2), c(0.5, 3), 0.7, 2)
    )
  }, args = list(n = n), stdout = "|", stderr = "|", cmdargs = child_r_arguments(), arch = r_that_takes_ctrl_c())
  on.exit(child$kill())

  # Ctrl-C once the kernel is demonstrably running: the child has grown by a
  # tenth of the result, which only the kernel's writes into it can do. A
  # busy or emulated machine only makes the wait longer.
  calling <- character()
  while (child$is_alive() && length(calling) == 0) {
    child$poll_io(1000)
    calling <- grep("^calling ", child$read_output_lines(), value = TRUE)
  }
  before <- as.numeric(strsplit(calling[1], " ")[[1]][2])
  # The child may end between two looks at it: then it has no size.
  resident <- function() tryCatch(child$get_memory_info()[["rss"]], error = function(e) NA)
  while (isTRUE(resident() < before + 0.8 * n * n)) Sys.sleep(0.01)
  running <- child$is_alive()
  child$interrupt()
  child$wait()
  expect_true(running, label = paste(
    "the kernel was still running when interrupted; the child ended with status",
    child$get_exit_status(), "and wrote:", paste(child$read_all_error_lines(), collapse = "\n")
  ))
  outcome <- child$get_result()

  expect_identical(outcome$class, c("interrupt", "condition"))
  expect_false(outcome$finished)
  set.seed(1)
  expect_identical(outcome$random, runif(1))
  expect_identical(outcome$next_kernel, six_step_kernel(c(0, 1, 2), c(0.5, 3), 0.7, 2))
})
