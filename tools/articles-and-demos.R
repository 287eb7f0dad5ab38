# What a user of the installed package reaches from the README: both
# articles, as vignette() finds them, with their R code, and both demos, run
# in a folder of their own and drawing on the device a script gets. Fails if
# an article is missing, empty or not the one its title names, if its R code
# lacks a line that it shows, or if a demo fails or draws nothing.
#   Rscript tools/articles-and-demos.R
library(Quillmarsh)
articles <- c(`gp-regression` = "Gaussian-process regression with Quillmarsh",
              `prediction-at-scale` = "Prediction at a million points, in blocks and on many workers")
# A line of code that each article shows, and its R code must hold.
shown_code <- c(`gp-regression` = "rbf_kernel(",
                `prediction-at-scale` = paste("tar_target(prediction,",
                                              "whole_block(with_one_blas_thread(predict_block(blocks, model)), blocks)"))
for (article in names(articles)) {
  found <- vignette(article, package = "Quillmarsh")
  page <- file.path(found$Dir, "doc", found$PDF)
  if (!file.exists(page) || file.size(page) < 10000) stop("the article ", article, " is missing or empty: ", page)
  if (!any(grepl(articles[[article]], readLines(page, warn = FALSE), fixed = TRUE))) {
    stop("the article ", article, " at ", page, " does not have the title ", articles[[article]])
  }
  code <- file.path(found$Dir, "doc", found$R)
  if (!any(grepl(shown_code[[article]], readLines(code, warn = FALSE), fixed = TRUE))) {
    stop("the R code of the article ", article, ", ", code, ", lacks its line ", shown_code[[article]])
  }
  cat(sprintf("article %s: %s (%.0f kB), its R code %s\n", article, page, file.size(page) / 1000, code))
}

demos <- tempfile("demos-")
dir.create(demos)
setwd(demos)
for (name in c("mcycle-gp", "sunspots-prediction")) {
  drawn <- sprintf("%s.pdf", name)
  pdf(drawn)
  demo(name, package = "Quillmarsh", character.only = TRUE, ask = FALSE, echo = FALSE)
  graphics.off()
  if (file.size(drawn) < 5000) stop("demo ", name, " drew nothing")
  cat(sprintf("demo %s drew %.0f kB of plot\n", name, file.size(drawn) / 1000))
}
