#!/usr/bin/env bash
# Builds the package's website with pkgdown, offline, into scratch/site (home
# page from the README, reference pages with their examples run, the
# vignettes as articles, NEWS as the changelog), and the companion's, into
# its quillmarshtargets/ folder; then opens every page in
# headless Chromium (tools/site-check) and keeps screenshots in
# scratch/site-screenshots.
set -euo pipefail
cd "$(dirname "$0")/.."
site=scratch/site
lib="$PWD/scratch/lib-site"
# The pipeline engines, where setup put them in a library of their own: the
# install puts the companion beside Quillmarsh where they are at hand.
engines_lib=$(cat scratch/r-engines 2>/dev/null || true)
libs="$lib${engines_lib:+:$engines_lib}"
R_LIBS="$engines_lib" bash tools/install-package.sh "$lib"
rm -rf "$site" scratch/site-screenshots
R_LIBS="$libs" Rscript --vanilla -e 'pkgdown::init_site(".")'
# What pkgdown does not copy itself: KaTeX for the formulas, from Debian's
# libjs-katex (its fonts are links into Debian's fonts-katex), and the
# README's benchmark plot (pkgdown copies man/figures only).
mkdir -p "$site/bench"
cp -rL /usr/share/javascript/katex "$site/katex"
cp bench/results.png "$site/bench/"
# Offline: pkgdown would otherwise ask CRAN and Bioconductor whether they
# publish the package, to link to it. NOT_CRAN=true runs the prediction
# article's long job, which CRAN's machines leave out. Run from vignettes/: looking for the
# articles' images, rmarkdown re-reads the demo sections that the articles
# include (knitr::read_chunk("../demo/...")) from the working directory.
(cd vignettes && R_LIBS="$libs" NOT_CRAN=true Rscript --vanilla -e 'options(pkgdown.internet = FALSE)' \
  -e 'pkgdown::build_site("..", install = FALSE, new_process = FALSE, preview = FALSE)')
# The companion's site, in the folder of this one that its navbar links to,
# where the install put the companion. It shares this site's head, scripts
# and logo (its pkgdown/ is a link to this one's), and has a KaTeX of its own.
if R_LIBS="$libs" Rscript --vanilla -e 'quit(status = !requireNamespace("quillmarshtargets", quietly = TRUE))'; then
  (cd quillmarshtargets/vignettes && R_LIBS="$libs" NOT_CRAN=true Rscript --vanilla -e 'options(pkgdown.internet = FALSE)' \
    -e 'pkgdown::build_site("..", install = FALSE, new_process = FALSE, preview = FALSE)')
  cp -rL /usr/share/javascript/katex "$site/quillmarshtargets/katex"
fi
node tools/site-check/check-site.mjs "$site" scratch/site-screenshots
echo "site: open $PWD/$site/index.html"
