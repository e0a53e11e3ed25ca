# The front door: `make run` and `make test` set up what is missing, build and
# then play or test; `make install` puts the program and its manual page in
# place.
BUILD      ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS       ?= $(shell nproc)
PREFIX     ?= /usr/local
DESTDIR    ?=

# What each command configures, passed every time so that switching between
# them in one build folder re-configures it. Playing and installing need only
# the program's own libraries and don't stop at a new compiler's warnings; the
# project's own checks build everything and treat warnings as errors.
PLAY_OPTIONS  = -DFIVESINE_SANITIZE= -DFIVESINE_TESTS=OFF -DFIVESINE_BENCH=OFF -DFIVESINE_WERROR=OFF
CHECK_OPTIONS = -DFIVESINE_SANITIZE= -DFIVESINE_TESTS=ON -DFIVESINE_BENCH=ON -DFIVESINE_WERROR=ON
SAN_OPTIONS   = -DFIVESINE_TESTS=ON -DFIVESINE_BENCH=OFF -DFIVESINE_WERROR=ON

# Sanitizer builds for the tests: any report fails the test it happens in,
# but for what tests/tsan.supp lists (races ThreadSanitizer can't judge inside
# libraries not built for it) and tests/lsan.supp (leaks inside libraries
# that the program can't free), whose use is not reported either.
SAN_ENV = TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
          ASAN_OPTIONS="halt_on_error=1 detect_leaks=1 abort_on_error=0" \
          LSAN_OPTIONS="suppressions=$(CURDIR)/tests/lsan.supp print_suppressions=0" \
          UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1"

.PHONY: run test build bench report install uninstall deps deps-test clean test-unit test-thread test-address fuzz

run: deps build
	$(BUILD)/fivesine

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(PLAY_OPTIONS)
	cmake --build $(BUILD) -j$(JOBS)

test: deps-test
	$(MAKE) test-unit test-thread test-address fuzz

test-unit:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CHECK_OPTIONS)
	cmake --build $(BUILD) -j$(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

test-thread:
	cmake -S . -B $(BUILD)-thread -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFIVESINE_SANITIZE=thread $(SAN_OPTIONS)
	cmake --build $(BUILD)-thread -j$(JOBS)
	cd $(BUILD)-thread && $(SAN_ENV) ctest --output-on-failure -j$(JOBS)

test-address:
	cmake -S . -B $(BUILD)-address -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFIVESINE_SANITIZE=address,undefined $(SAN_OPTIONS)
	cmake --build $(BUILD)-address -j$(JOBS)
	cd $(BUILD)-address && $(SAN_ENV) ctest --output-on-failure -j$(JOBS)

# The key decoder under libFuzzer for a bounded time.
FUZZ_SECONDS ?= 60
fuzz:
	mkdir -p $(BUILD)-fuzz/corpus
	clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. \
	  platform/console/keydecode.cpp tests/fuzz/keydecode_fuzz.cpp -o $(BUILD)-fuzz/keydecode_fuzz
	$(BUILD)-fuzz/keydecode_fuzz -max_total_time=$(FUZZ_SECONDS) $(BUILD)-fuzz/corpus > $(BUILD)-fuzz/log 2>&1; \
	  rc=$$?; if [ $$rc -eq 0 ]; then grep -E '^#[0-9]+[[:space:]]+DONE|^Done' $(BUILD)-fuzz/log; \
	  else tail -n 60 $(BUILD)-fuzz/log; fi; exit $$rc

# The benchmarks, built as the tests build them: `make bench` runs them all,
# BENCH_ARGS passes options (e.g. --benchmark_filter=BM_DrawPass).
bench: deps-test
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CHECK_OPTIONS)
	cmake --build $(BUILD) -j$(JOBS) --target fivesine-bench
	$(BUILD)/fivesine-bench $(BENCH_ARGS)

# The figures the README and the manual page quote, measured by the scripts
# of bench/ and the benchmarks on this machine and written whole, with the
# date, the commit and the machine, to docs/performance.md (a few minutes
# on two cores); then the documents' rounded figures are checked against
# it. It needs what the tests need: the sound servers, Xvfb. A measurement
# that fails stops it, the file left as it was.
report: deps-test
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CHECK_OPTIONS)
	cmake --build $(BUILD) -j$(JOBS) --target fivesine fivesine-bench fivesine-alsa-shim fivesine-pipewire-shim
	python3 tools/report.py --build $(BUILD)
	python3 tools/check_figures.py

# Installing builds in a folder of its own, so that `sudo make install` leaves
# the user's build folder alone; its install_manifest.txt records every file
# put in place, under PREFIX, which is what `make uninstall` removes (under the
# same DESTDIR for a staged install). `make clean` leaves that folder for this
# reason.
INSTALL_BUILD = $(BUILD)-install

install: deps
	cmake -S . -B $(INSTALL_BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(PLAY_OPTIONS) \
	  -DCMAKE_INSTALL_PREFIX="$(PREFIX)"
	cmake --build $(INSTALL_BUILD) -j$(JOBS)
	DESTDIR="$(DESTDIR)" cmake --install $(INSTALL_BUILD)

uninstall:
	cmake -DMANIFEST="$(INSTALL_BUILD)/install_manifest.txt" -DDESTDIR="$(DESTDIR)" -P tools/uninstall.cmake

deps:
	@sh tools/deps.sh run

deps-test:
	@sh tools/deps.sh test

# build-deps/, where tools/deps.sh unpacks PipeWire's ALSA plugin for the
# tests, is set-up rather than build output: it stays, and is fetched again
# only when the installed pipewire changes.
clean:
	rm -rf $(BUILD) $(BUILD)-thread $(BUILD)-address $(BUILD)-fuzz
