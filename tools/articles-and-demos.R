# What a user of the installed packages reaches from the README: the
# articles of Quillmarsh and of quillmarshtargets, as vignette() finds them,
# with their R code, and their demos, run
# in a folder of their own and drawing on the device a script gets. Fails if
# an article is missing, empty or not the one its title names, if its R code
# lacks a line that it shows, or if a demo fails or draws nothing.
#   Rscript tools/articles-and-demos.R
library(Quillmarsh)
articles <- data.frame(
  package = c("Quillmarsh", "Quillmarsh", "quillmarshtargets", "quillmarshtargets"),
  name = c("gp-regression", "prediction-at-scale", "quillmarshtargets", "long-jobs"),
  title = c("Gaussian-process regression with Quillmarsh",
            "Prediction at a million points, in blocks and on many workers",
            "Get started: your own model at a million points",
            "Long prediction jobs: a pipeline that keeps every block"),
  # A line of code that each article shows, and its R code must hold.
  shown_code = c("rbf_kernel(", "future_lapply(blocks, predict_block, model = model",
                 "use_gp_prediction(project)", "tar_gp_prediction(")
)
for (i in seq_len(nrow(articles))) {
  article <- articles$name[[i]]
  found <- vignette(article, package = articles$package[[i]])
  page <- file.path(found$Dir, "doc", found$PDF)
  if (!file.exists(page) || file.size(page) < 10000) stop("the article ", article, " is missing or empty: ", page)
  if (!any(grepl(articles$title[[i]], readLines(page, warn = FALSE), fixed = TRUE))) {
    stop("the article ", article, " at ", page, " does not have the title ", articles$title[[i]])
  }
  code <- file.path(found$Dir, "doc", found$R)
  if (!any(grepl(articles$shown_code[[i]], readLines(code, warn = FALSE), fixed = TRUE))) {
    stop("the R code of the article ", article, ", ", code, ", lacks its line ", articles$shown_code[[i]])
  }
  cat(sprintf("article %s: %s (%.0f kB), its R code %s\n", article, page, file.size(page) / 1000, code))
}

demos <- tempfile("demos-")
dir.create(demos)
setwd(demos)
demo_packages <- c(`mcycle-gp` = "Quillmarsh", `sunspots-prediction` = "quillmarshtargets")
for (name in names(demo_packages)) {
  drawn <- sprintf("%s.pdf", name)
  pdf(drawn)
  demo(name, package = demo_packages[[name]], character.only = TRUE, ask = FALSE, echo = FALSE)
  graphics.off()
  if (file.size(drawn) < 5000) stop("demo ", name, " drew nothing")
  cat(sprintf("demo %s drew %.0f kB of plot\n", name, file.size(drawn) / 1000))
}
