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

.PHONY: all deps test-deps console-deps configure-run build test test-build test-only fuzz-build fuzz run install clean

all: build

# What building the programs and running the daemon need.
deps:
	@scripts/install-deps

# The test peers and tools besides.
test-deps:
	@scripts/install-deps --test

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

test-build: console-deps configure-run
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

fuzz-build: test-deps
	cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZIVUDEZ_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzz

# Long fuzzing runs, by hand: each target for FUZZ_SECONDS over its corpus;
# new findings land in build/fuzz/findings/<target> for review before they
# are added to the corpus.
fuzz: fuzz-build
	@scripts/fuzz-all $(BUILD_FUZZ) $(FUZZ_SECONDS)

# Builds the optimised programs and starts the daemon, by default on
# 127.0.0.1:8631; ARGS='...' are its flags. Run by a user, it runs in the
# foreground with its data under ./var/zivudez (token: $$ZIVUDEZ_TOKEN, or
# one made once in ./var/admin-token). Run as root, `make install` comes
# first, and where systemd runs the daemon is started as zivudezd.service
# (see scripts/run-daemon).
ARGS ?=
run: build
	@scripts/run-daemon $(BUILD_RUN)/bin $(ARGS)

# As root: the six programs in /usr/local, the user zivudez and the unit
# zivudezd.service (see scripts/install-zivudez).
install: build
	@scripts/install-zivudez $(BUILD_RUN)/bin

clean:
	rm -rf build
