library(testthat)
library(Quillmarsh)

test_check("Quillmarsh")
