# The two commands a newcomer needs: `make run` and `make test`.
BUILD_DIR ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release

.PHONY: setup build run test soak check-sanitizers check-thread-safety fuzz bench install package clean
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 60
# As many compile jobs as cores: an unbounded -j runs out of memory on small
# machines and is no faster.
JOBS ?= $(shell nproc)
# Tests at once: most of a test's time is waiting on sockets and processes
# (a run on two cores keeps them busy about half the time).  The tests that
# time their answers or load the machine run alone (RUN_SERIAL).  Under the
# sanitizers every test costs several times the CPU: half as many at once.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) * 4 )))
SANITIZED_TEST_JOBS ?= $(shell echo $$(( $$(nproc) * 2 )))
SOAK_SECONDS ?= 300

# Builds quietly: warnings and errors only.
QUIET_CONFIGURE = --log-level=WARNING -DCMAKE_RULE_MESSAGES=OFF -DCMAKE_VERBOSE_MAKEFILE=OFF
QUIET_BUILD = -- --no-print-directory -s

# `make run`: only what building and running need, and only the programs;
# portfwd's own relay first on the search path, in socat's place.
run:
	@PORTFWD_SETUP_TEST=0 ./scripts/setup
	@echo "make run: 正在构建 portfwd 与 portfwd-relay ..."
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) $(QUIET_CONFIGURE) -DBUILD_TESTING=OFF > /dev/null
	@cmake --build $(BUILD_DIR) -j$(JOBS) --target portfwd portfwd-relay $(QUIET_BUILD)
	@PATH="$(CURDIR)/$(BUILD_DIR)/relay:$$PATH" exec ./$(BUILD_DIR)/portfwd

# `make test`: the test tools too, every target, every test.
setup:
	./scripts/setup

build: setup
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) -DBUILD_TESTING=ON && cmake --build $(BUILD_DIR) -j$(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j$(TEST_JOBS)

# The load tests for SOAK_SECONDS instead of their short default, and the
# kill -9 loop for KILL_ROUNDS rounds.
KILL_ROUNDS ?= 300
soak: build
	PORTFWD_SOAK_SECONDS=$(SOAK_SECONDS) PORTFWD_KILL_ROUNDS=$(KILL_ROUNDS) \
	  ctest --test-dir $(BUILD_DIR) --output-on-failure -R "load_is_answered|kill_nine_rounds"

# The test suite built with AddressSanitizer and UndefinedBehaviorSanitizer,
# then with ThreadSanitizer: the unit, service and relay tests, and the
# binary tests once, with the system's socat.  Left to `make test`: the
# browser and packaging tests, and the binary tests' second run with
# portfwd's own relay (the relay itself is under the sanitizers in its own
# tests).  The kill -9 loop runs a third of its rounds: the same paths,
# slower.  Both trees are configured first, from one set of options.
NOT_SANITIZED = browser_page|packaging|^own_relay\.
SANITIZED_ENV = PORTFWD_KILL_ROUNDS=10
SANITIZED_CMAKE = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON
check-sanitizers: setup
	cmake -S . -B build-asan $(SANITIZED_CMAKE) -DPORTFWD_SANITIZE=address,undefined
	cmake -S . -B build-tsan $(SANITIZED_CMAKE) -DPORTFWD_SANITIZE=thread
	cmake --build build-asan -j$(JOBS)
	$(SANITIZED_ENV) ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -j$(SANITIZED_TEST_JOBS) -E "$(NOT_SANITIZED)"
	cmake --build build-tsan -j$(JOBS)
	$(SANITIZED_ENV) TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build-tsan --output-on-failure -j$(SANITIZED_TEST_JOBS) -E "$(NOT_SANITIZED)"

# The program built with clang's thread-safety analysis, warnings as errors:
# every access to data a lock guards is checked against the annotations.
check-thread-safety:
	PORTFWD_SETUP_TEST=0 PORTFWD_SETUP_CLANG=1 ./scripts/setup
	cmake -S . -B build-tsa -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
	  -DBUILD_TESTING=OFF -DCMAKE_CXX_FLAGS="-Wthread-safety -Wthread-safety-beta -Werror"
	cmake --build build-tsa -j$(JOBS) --target portfwd

# Each libFuzzer target for FUZZ_SECONDS, from its corpus under tests/fuzz;
# new inputs go to build-fuzz/corpus-*, crashes to build-fuzz/ (copy a crash
# into tests/fuzz/corpus/ to keep it as a regression case).
fuzz:
	PORTFWD_SETUP_FUZZ=1 ./scripts/setup
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DPORTFWD_FUZZ=ON -DPORTFWD_SANITIZE=address,undefined -DBUILD_TESTING=OFF
	cmake --build build-fuzz -j$(JOBS)
	for t in config request; do \
	  mkdir -p build-fuzz/corpus-$$t && \
	  (cd build-fuzz && ./fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -timeout=10 \
	    corpus-$$t ../tests/fuzz/corpus/$$t) || exit 1; \
	done

bench:
	PORTFWD_SETUP_BENCH=1 ./scripts/setup
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) -DBUILD_TESTING=OFF && cmake --build $(BUILD_DIR) -j$(JOBS) --target portfwd portfwd-relay bench_core bench_net
	./bench/run
	node tests/browser/page_at_scale.mjs $(BUILD_DIR)/portfwd 500 bench/PAGE.md

# Installs under PREFIX (and DESTDIR, when set).
install:
	PORTFWD_SETUP_TEST=0 ./scripts/setup
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) -DBUILD_TESTING=OFF && cmake --build $(BUILD_DIR) -j$(JOBS) --target portfwd portfwd-relay
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# A Debian package in build/: build/portfwd_VERSION_ARCH.deb.  Needs only
# the build packages and dpkg-dev; no test tools, no tests built.
package:
	PORTFWD_SETUP_TEST=0 PORTFWD_SETUP_PACKAGE=1 ./scripts/setup
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) -DBUILD_TESTING=OFF && cmake --build $(BUILD_DIR) -j$(JOBS) --target portfwd portfwd-relay
	cd $(BUILD_DIR) && cpack -G DEB

clean:
	rm -rf $(BUILD_DIR)
