# Entry points of a fresh machine: make test, make demo (also bench, dist).
# $(BUILD)/x86 and $(BUILD)/x64 are the two architectures' build trees; the
# test suite in $(BUILD) runs the tests of both (tests/suite).
BUILD ?= build
JOBS ?= $(shell nproc)
SUITE = $(abspath $(BUILD))
TOOLCHAIN_x86 = $(CURDIR)/cmake/toolchain-mingw-i686.cmake
TOOLCHAIN_x64 = $(CURDIR)/cmake/toolchain-mingw-x86_64.cmake

.PHONY: all deps configure build quiet-build test demo bench dist clean

all: build

deps:
	@bash tools/install-deps.sh

configure: deps
	@if [ -f $(BUILD)/CMakeCache.txt ] && ! grep -q '^CMAKE_HOME_DIRECTORY:INTERNAL=$(CURDIR)/tests/suite$$' $(BUILD)/CMakeCache.txt; then \
	  echo "$(BUILD) holds a build of the old one-architecture layout: remove it (rm -rf $(BUILD)) and run again" >&2; exit 1; fi
	cmake -S . -B $(BUILD)/x86 -DCMAKE_TOOLCHAIN_FILE=$(TOOLCHAIN_x86) -DTEV_SUITE_DIR=$(SUITE)
	cmake -S . -B $(BUILD)/x64 -DCMAKE_TOOLCHAIN_FILE=$(TOOLCHAIN_x64) -DTEV_SUITE_DIR=$(SUITE)
	cmake -S tests/suite -B $(BUILD)

# Both trees at once: each alone leaves cores idle while it links.
build: configure
	cmake --build $(BUILD)/x86 -j $(JOBS) & x86=$$!; \
	cmake --build $(BUILD)/x64 -j $(JOBS); x64=$$?; \
	wait $$x86 && exit $$x64

# The build that test, demo, bench and dist need, its output kept in
# $(BUILD)/build.log and shown only when it fails (all of it under CI).
quiet-build: deps
	@mkdir -p $(BUILD)
	@echo "building $(BUILD)/x86 and $(BUILD)/x64 (output in $(BUILD)/build.log) ..."
	@if ! $(MAKE) --no-print-directory build BUILD=$(BUILD) JOBS=$(JOBS) >$(BUILD)/build.log 2>&1; then \
	  if [ -n "$$CI" ]; then cat $(BUILD)/build.log; else tail -n 40 $(BUILD)/build.log; fi; \
	  echo "the build failed: the whole output is in $(BUILD)/build.log" >&2; exit 1; fi

# Progress on one line (one line a test when the output is not a terminal),
# the output of failing tests only, the summary last.
test: quiet-build
	@echo "testing both architectures (about 4 minutes) ..."
	@ctest --test-dir $(BUILD) --output-on-failure --progress -j $(JOBS) --timeout 900

# The demo and the benchmarks run the x86 image, each in its own Wine prefix
# (never the suite's, so a make test running meanwhile is left alone).
demo: export TEV_WINEPREFIX ?= $(SUITE)/wineprefix-demo
bench: export TEV_WINEPREFIX ?= $(SUITE)/wineprefix-bench

demo: quiet-build
	@bash tools/demo.sh $(BUILD)/x86

bench: quiet-build
	@bash bench/run.sh $(BUILD)/x86

dist: quiet-build
	@bash tools/make-dist.sh $(BUILD)/x86 $(BUILD)/x64

clean:
	rm -rf $(BUILD) dist
