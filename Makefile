# Developer entry points; see README.md.
.PHONY: setup demo test bench check check-memory fuzz docs

setup:
	@bash tools/setup.sh

demo: setup
	@bash tools/demo.sh

test: setup
	@bash tools/test.sh

# Times both routines against their peers; writes bench/results.md and .png.
bench: setup
	@bash tools/install-package.sh $(CURDIR)/build/lib-bench
	@R_LIBS=$(CURDIR)/build/lib-bench Rscript --vanilla bench/run.R

# The test suite and fuzz calls under valgrind and gctorture, and a leak check.
check-memory: setup
	@bash tools/check-memory.sh

# A long fuzz run: make fuzz CALLS=1000000 SEED=2
CALLS ?= 200000
SEED ?= 1
fuzz: setup
	@bash tools/install-package.sh $(CURDIR)/build/lib-fuzz
	@R_LIBS=$(CURDIR)/build/lib-fuzz Rscript --vanilla tools/fuzz.R $(CALLS) $(SEED)

# Regenerates the files made by Rcpp's attributes and by roxygen2.
docs:
	Rscript -e 'Rcpp::compileAttributes(".")' -e 'roxygen2::roxygenise(".")'
	rm -f src/*.o src/*.so

# CRAN's checks, less the three that consult services these machines do not
# reach.
check: setup
	@bash tools/check.sh
