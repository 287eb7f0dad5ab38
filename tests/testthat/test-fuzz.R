test_that("hostile arguments never crash, corrupt or change anything", {
  result <- fuzz_calls(3000, seed = 20261216)
  expect_length(result$faults, 0)
  # Both kinds of outcome are exercised.
  expect_true(all(result$outcomes > 300))
})
