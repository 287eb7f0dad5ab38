# The demos as a user meets them: the plot on the current device, as R's own
# demos draw, and a PNG file only where options(quillmarsh.demo.dir) names a
# folder for it.

test_that("a demo draws on the current device, and writes its PNG only where the option names a folder", {
  skip_if_not_installed("MASS")
  child <- run_in_child(function() {
    run_demo <- function() demo("mcycle-gp", package = "Quillmarsh", ask = FALSE, echo = FALSE)
    folder <- tempfile("demo-")
    dir.create(folder)
    setwd(folder)
    pdf("device.pdf")
    run_demo()
    still_open <- dev.cur() > 1
    graphics.off()
    on_device <- list(files = list.files(folder), pdf_bytes = file.size("device.pdf"), still_open = still_open)

    png_folder <- tempfile("demo-png-")
    dir.create(png_folder)
    options(quillmarsh.demo.dir = png_folder)
    run_demo()
    list(on_device = on_device, png_folder = png_folder, png_files = list.files(png_folder),
         devices_left = dev.cur() > 1)
  })
  expect_identical(child$value$on_device$files, "device.pdf")
  expect_gt(child$value$on_device$pdf_bytes, 5000)
  expect_true(child$value$on_device$still_open)
  expect_identical(child$value$png_files, "quillmarsh-mcycle-fit.png")
  expect_false(child$value$devices_left)
  expect_match(child$stdout, paste0("Plot written to ", child$value$png_folder, "/quillmarsh-mcycle-fit.png"),
               fixed = TRUE)
  expect_identical(lengths(regmatches(child$stdout, gregexpr("Plot written to", child$stdout))), 1L)
})
