# The two commands a newcomer needs:  make run  and  make test.
# Both install what is missing first (scripts/setup), then build.
# Everything built lands in build/<preset>/ (PRESET=debug by default; release, asan).
PRESET ?= debug
BUILD := build/$(PRESET)
JOBS ?= $(shell nproc)

.PHONY: setup build run test bench fuzz clean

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

fuzz: setup
	@scripts/fuzz 60

clean:
	rm -rf build
