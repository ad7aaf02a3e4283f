# The two commands a newcomer needs: `make run` and `make test`.
BUILD_DIR ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release

.PHONY: setup build run test bench clean

setup:
	./scripts/setup

build: setup
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) && cmake --build $(BUILD_DIR) -j

run: build
	./$(BUILD_DIR)/portfwd

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure

bench:
	PORTFWD_SETUP_BENCH=1 ./scripts/setup
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) && cmake --build $(BUILD_DIR) -j
	./bench/run

clean:
	rm -rf $(BUILD_DIR)
