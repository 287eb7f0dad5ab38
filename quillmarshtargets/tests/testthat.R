library(testthat)
library(quillmarshtargets)

test_check("quillmarshtargets")
