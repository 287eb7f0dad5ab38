# What a user of the installed package reaches from the README: opens both
# articles as vignette() does (the browser is a stand-in that checks the page
# it is handed) and runs both demos, in a folder of their own, drawing on
# the device a script gets. Fails if an article is missing or empty, or a
# demo fails or draws nothing.
#   Rscript tools/articles-and-demos.R
library(Quillmarsh)
articles <- c("gp-regression", "prediction-at-scale")
listed <- vignette(package = "Quillmarsh")$results[, "Item"]
missing <- setdiff(articles, listed)
if (length(missing)) stop("vignette() lists no article ", paste(missing, collapse = ", "))
options(browser = function(url) {
  page <- sub("^file://", "", url)
  if (!file.exists(page) || file.size(page) < 10000) stop("the article at ", url, " is missing or empty")
  cat("opened", url, sprintf("(%.0f kB)", file.size(page) / 1000), "\n")
})
for (article in articles) print(vignette(article, package = "Quillmarsh"))

demos <- tempfile("demos-")
dir.create(demos)
setwd(demos)
for (name in c("mcycle-gp", "sunspots-prediction")) {
  drawn <- sprintf("%s.pdf", name)
  pdf(drawn)
  demo(name, package = "Quillmarsh", ask = FALSE, echo = FALSE)
  graphics.off()
  if (file.size(drawn) < 5000) stop("demo ", name, " drew nothing")
  cat(sprintf("demo %s drew %.0f kB of plot\n", name, file.size(drawn) / 1000))
}
