# The two commands a newcomer needs:  make run  and  make test.
# Both install what is missing first (scripts/setup), then build.
# Everything built lands in build/<preset>/ (PRESET=debug by default; release, asan).
PRESET ?= debug
BUILD := build/$(PRESET)
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
# ccache keys on paths below the checkout, so another clone on the same machine reuses its work.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: setup build run test bench fuzz install clean

setup:
	@scripts/setup

build: setup
	@[ -f $(BUILD)/build.ninja ] || cmake --preset $(PRESET)
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run $(BUILD)

test: build
	@scripts/test $(BUILD)

bench: setup
	@[ -f build/release/build.ninja ] || cmake --preset release
	@cmake --build build/release -j $(JOBS)
	@scripts/bench build/release

# Always from the release build, which make run and make test do not make.
install: setup
	@[ -f build/release/build.ninja ] || cmake --preset release
	@cmake --build build/release -j $(JOBS)
	@cmake --install build/release --prefix "$(PREFIX)"

fuzz: setup
	@scripts/fuzz 60

clean:
	rm -rf build
