# The sunspot demo as a user meets it.

test_that("the sunspot demo gives the session its working folder back when its pipeline cannot run", {
  skip_if_no_engines()
  failed <- callr::r(function() {
    # The demo's pipeline folder, whose lock this session holds, as another
    # run of it would.
    folder <- file.path(tempdir(), "sunspots-pipeline")
    dir.create(folder)
    lock <- filelock::lock(file.path(folder, "_targets.lock"))
    before <- getwd()
    failure <- tryCatch(demo("sunspots-prediction", package = "quillmarshtargets", ask = FALSE, echo = FALSE),
                        error = conditionMessage)
    list(failure = failure, same_folder = identical(getwd(), before))
  })
  expect_match(failed$failure, "another tar_make() of this pipeline is running", fixed = TRUE)
  expect_true(failed$same_folder)
})
