# Developer entry points; see README.md.
.PHONY: setup demo test bench check check-memory fuzz docs

setup:
	@bash tools/setup.sh

demo: setup
	@bash tools/demo.sh

test: setup
	@bash tools/test.sh

# Regenerates the files made by Rcpp's attributes and by roxygen2.
docs:
	Rscript -e 'Rcpp::compileAttributes(".")' -e 'roxygen2::roxygenise(".")'
	rm -f src/*.o src/*.so
