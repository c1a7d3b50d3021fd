# Entry points of a fresh machine: make test, make demo (also bench, dist).
# $(BUILD)/x86 and $(BUILD)/x64 are the two architectures' build trees; the
# test suite in $(BUILD) runs the tests of both (tests/suite).
BUILD ?= build
JOBS ?= $(shell nproc)
SUITE = $(abspath $(BUILD))
TOOLCHAIN_x86 = $(CURDIR)/cmake/toolchain-mingw-i686.cmake
TOOLCHAIN_x64 = $(CURDIR)/cmake/toolchain-mingw-x86_64.cmake

.PHONY: all deps configure build test demo bench dist clean

all: build

deps:
	bash tools/install-deps.sh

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

test: build
	ctest --test-dir $(BUILD) --output-on-failure -V -j $(JOBS) --timeout 900

# The demo and the benchmarks run the x86 image, in the suite's Wine prefix.
demo bench: export TEV_WINEPREFIX = $(SUITE)/wineprefix

demo: build
	bash tools/demo.sh $(BUILD)/x86

bench: build
	bash bench/run.sh $(BUILD)/x86

dist: build
	bash tools/make-dist.sh $(BUILD)/x86 $(BUILD)/x64

clean:
	rm -rf $(BUILD) dist
