# Developer entry points; README.md describes each target. Every target first
# installs, through tools/setup.sh, only what it needs itself.
.PHONY: demo install test test-flavours bench bench-large bench-predict check check-memory fuzz docs readme site fresh-check

demo:
	@bash tools/setup.sh demo
	@bash tools/demo.sh

# The site library by default; make install LIB=<library> for another.
LIB ?= $(shell Rscript -e 'cat(sub("/$$", "", .Library.site[1]))' 2>/dev/null)
install:
	@bash tools/setup.sh install
	@R_LIBS=$$(cat scratch/r-engines) bash tools/install-package.sh --with-articles "$(LIB)"
	@bash tools/copy-engines.sh "$(LIB)"
	@echo "Quillmarsh and quillmarshtargets installed into $(LIB), with their articles"

test:
	@bash tools/setup.sh test
	@bash tools/test.sh

# CHECK=no leaves out R CMD check --as-cran, as CI does; AFTER_MAKE_TEST=yes
# leaves the tests that start daemons on this machine's own release to the
# make test just run, as CI does; FLAVOUR=<regex> runs only the flavours
# whose label matches it.
test-flavours:
	@bash tools/setup.sh flavours
	@bash tools/flavours/run.sh $(if $(filter no,$(CHECK)),--tests-only) \
	  $(if $(filter yes,$(AFTER_MAKE_TEST)),--after-make-test) "$(FLAVOUR)"

bench:
	@bash tools/setup.sh bench
	@bash tools/install-package.sh $(CURDIR)/scratch/lib-bench
	@R_LIBS=$(CURDIR)/scratch/lib-bench:$$(cat scratch/r-bench) Rscript --vanilla bench/run.R
	@bash tools/readme.sh

bench-large:
	@bash tools/setup.sh bench
	@bash tools/install-package.sh $(CURDIR)/scratch/lib-bench
	@R_LIBS=$(CURDIR)/scratch/lib-bench Rscript --vanilla bench/largest.R
	@bash tools/readme.sh

bench-predict:
	@bash tools/setup.sh bench
	@R_LIBS=$$(cat scratch/r-engines) bash tools/install-package.sh $(CURDIR)/scratch/lib-bench
	@R_LIBS=$(CURDIR)/scratch/lib-bench:$$(cat scratch/r-bench) Rscript --vanilla bench/predict.R
	@bash tools/readme.sh

check-memory:
	@bash tools/setup.sh memory
	@bash tools/check-memory.sh

CALLS ?= 200000
SEED ?= 1
fuzz:
	@bash tools/setup.sh fuzz
	@bash tools/install-package.sh $(CURDIR)/scratch/lib-fuzz
	@R_LIBS=$(CURDIR)/scratch/lib-fuzz Rscript --vanilla tools/fuzz.R $(CALLS) $(SEED)

# README.md, knitted from README.Rmd with the examples' real output.
readme:
	@bash tools/setup.sh readme
	@bash tools/readme.sh

docs:
	@bash tools/setup.sh docs
	Rscript -e 'Rcpp::compileAttributes(".")' -e 'roxygen2::roxygenise(".")'
	rm -f src/*.o src/*.so

site:
	@bash tools/setup.sh site
	@bash tools/site.sh

check:
	@bash tools/setup.sh check
	@bash tools/check.sh

fresh-check:
	@bash tools/setup.sh fresh-check
	@bash tools/fresh-check.sh
