# The front door. `make test` is what CI runs.
SHELL := /bin/sh
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

BUILD_TEST := build/asan
BUILD_RUN := build/release
BUILD_FUZZ := build/fuzz

# The watermark worker's memory ceiling is an address-space limit, which a
# sanitizer runtime cannot run under: its tests run in the optimised build,
# where only the worker, its runner and their test are built.
CEILING_TARGETS := watermark_test watermark_test_worker watermark_fake_worker
CEILING_TESTS := ^(EngineTest\.WorkerMemoryIsCapped|RealWorkerTest\.LargeDocumentStaysWithinTheMemoryCeiling)$$

# The six programs, all `make build` and `make run` build.
PROGRAMS := zivudezd zivudez-samba-submit zivudez-mail-submit zivudezctl zivudez-migrate zivudez-ppds

# Every test run fails when it leaves a process running (see the script).
CTEST := $(CURDIR)/scripts/no-leftovers ctest --output-on-failure --no-tests=error -j $(JOBS)

.PHONY: all deps console-deps configure-run build test test-build test-only fuzz-build fuzz run clean

all: build

deps:
	@scripts/install-deps

# The console tests' npm packages besides.
console-deps:
	@scripts/install-deps --console

configure-run: deps
	cmake -S . -B $(BUILD_RUN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure-run
	cmake --build $(BUILD_RUN) -j $(JOBS) --target $(PROGRAMS)

# Sanitizer build of everything, every test through CTest, the memory
# ceiling's tests in the optimised build, then every fuzz target replayed
# over its checked-in corpus.
test: test-build fuzz-build
	@$(MAKE) --no-print-directory test-only

test-build: configure-run console-deps
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZIVUDEZ_SANITIZE=ON
	cmake --build $(BUILD_TEST) -j $(JOBS)
	cmake --build $(BUILD_RUN) -j $(JOBS) --target $(CEILING_TARGETS)

# The tests of the builds `make test` made, without installing or building.
# Every phase runs, whichever failed before it; the run fails at the end if
# any did.
test-only:
	@failed=""; \
	(set -x; cd $(BUILD_TEST) && $(CTEST) --timeout 900) || failed="$$failed sanitizer"; \
	(set -x; cd $(BUILD_RUN) && $(CTEST) --timeout 900 -R '$(CEILING_TESTS)') || failed="$$failed memory-ceiling"; \
	(set -x; cd $(BUILD_FUZZ) && $(CTEST) -L fuzz) || failed="$$failed fuzz-replay"; \
	if [ -n "$$failed" ]; then echo "make test-only: failed:$$failed" >&2; exit 1; fi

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
