# The two commands a newcomer needs: `make run` and `make test`.
BUILD_DIR ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release

.PHONY: setup build run test check-sanitizers bench clean

setup:
	./scripts/setup

build: setup
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) && cmake --build $(BUILD_DIR) -j

run: build
	./$(BUILD_DIR)/portfwd

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure

# The test suite built with AddressSanitizer and UndefinedBehaviorSanitizer,
# then with ThreadSanitizer (the browser test is left to `make test`).
check-sanitizers: setup
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPORTFWD_SANITIZE=address,undefined
	cmake --build build-asan -j
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -E browser_page
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPORTFWD_SANITIZE=thread
	cmake --build build-tsan -j
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build-tsan --output-on-failure -E browser_page

bench:
	PORTFWD_SETUP_BENCH=1 ./scripts/setup
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) && cmake --build $(BUILD_DIR) -j
	./bench/run

clean:
	rm -rf $(BUILD_DIR)
