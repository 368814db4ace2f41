# The front door. `make test` is what CI runs.
SHELL := /bin/sh
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

BUILD_TEST := build/asan
BUILD_RUN := build/release
BUILD_FUZZ := build/fuzz

.PHONY: all deps build test test-only fuzz-build fuzz run clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_RUN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD_RUN) -j $(JOBS)

# Sanitizer build of everything, every test through CTest, then every fuzz
# target replayed over its checked-in corpus.
test: deps
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZIVUDEZ_SANITIZE=ON
	cmake --build $(BUILD_TEST) -j $(JOBS)
	cd $(BUILD_TEST) && ctest --output-on-failure -j $(JOBS) --timeout 900
	$(MAKE) fuzz-build
	cd $(BUILD_FUZZ) && ctest --output-on-failure -j $(JOBS) -L fuzz

fuzz-build: deps
	cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZIVUDEZ_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzz

# Long fuzzing runs, by hand: each target for FUZZ_SECONDS over its corpus;
# new findings land in build/fuzz/findings/<target> for review before they
# are added to the corpus.
fuzz: fuzz-build
	@scripts/fuzz-all $(BUILD_FUZZ) $(FUZZ_SECONDS)

# Builds the optimised daemon and starts it on 127.0.0.1:8631, data under
# ./var/zivudez (token: $$ZIVUDEZ_TOKEN, or one made once in ./var/admin-token).
run: build
	@scripts/run-daemon $(BUILD_RUN)/bin/zivudezd

clean:
	rm -rf build
