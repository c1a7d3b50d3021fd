# Entry points of a fresh machine: make test, make demo (also bench, dist).
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS = -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-mingw-i686.cmake

.PHONY: all deps configure build test demo bench dist clean

all: build

deps:
	bash tools/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -V -j $(JOBS) --timeout 900

demo: build
	bash tools/demo.sh $(BUILD)

bench: build
	bash bench/run.sh $(BUILD)

dist: build
	bash tools/make-dist.sh $(BUILD)

clean:
	rm -rf $(BUILD) dist
