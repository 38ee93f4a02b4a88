library(testthat)
library(qelml)

test_check("qelml")
