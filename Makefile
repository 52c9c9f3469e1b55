# Front door. `make test` runs every test; `make demo` shows the product working.
BUILD_DIR    ?= build
SAN_DIR      ?= build-sanitize
TSAN_DIR     ?= build-tsan
BENCH_DIR    ?= build-bench
FUZZ_DIR     ?= build-fuzz
FUZZ_SECONDS ?= 20
PYTHON       ?= /usr/bin/python3
JOBS         ?= $(shell nproc)
CMAKE_FLAGS  ?=

.PHONY: all deps configure build package test unit e2e test-long test-sanitize test-tsan bench bench-compare demo demo-local run format check-format tidy clean fuzz

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The Debian package, $(BUILD_DIR)/dorvane_<version>_<arch>.deb (cmake/Packaging.cmake):
# only the binary and the files made from it are built.
package: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target dorvane dorvane_package_files
	cd $(BUILD_DIR) && cpack

unit: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

e2e: build
	DORVANE_BIN=$(abspath $(BUILD_DIR))/dorvane $(PYTHON) -m pytest -q tests/e2e

# Load and leak tests against the real server (several minutes); the latency
# and resource figures land in $(BUILD_DIR)/load-results.json.
test-long: build
	DORVANE_BIN=$(abspath $(BUILD_DIR))/dorvane \
		DORVANE_LOAD_RESULTS=$(abspath $(BUILD_DIR))/load-results.json \
		$(PYTHON) -m pytest -q -s -m long tests/e2e

test: deps
	$(MAKE) unit
	$(MAKE) e2e

test-sanitize: deps
	cmake -S . -B $(SAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDORVANE_SANITIZE="address;undefined" $(CMAKE_FLAGS)
	cmake --build $(SAN_DIR) -j $(JOBS)
	cd $(SAN_DIR) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)
	$(MAKE) test-tsan

# The tests whose point is threads sharing state, under ThreadSanitizer.
TSAN_TESTS := base_context_test base_process_test base_worker_group_test log_logger_test storage_file_storage_test \
	plugin_manager_test plugin_action_runner_test task_task_manager_test \
	http_worker_pool_test http_http_server_test api_task_stream_test storage_task_index_test base_slices_test
test-tsan:
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDORVANE_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build $(TSAN_DIR) -j $(JOBS) --target $(TSAN_TESTS)
	@set -e; for t in $(TSAN_TESTS); do \
		echo "== $$t"; \
		TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" TZ=UTC \
			$$(find $(TSAN_DIR)/tests/unit -name $$t -type f) --gtest_brief=1; \
	done

# clang-tidy 16 (it reads libstdc++ 12's <expected>; the compile commands say
# -std=c++23, which it knows as c++2b) over every source file in src/, with the
# checks in .clang-tidy; any finding fails.
TIDY_ARGS := -extra-arg=-std=c++2b -extra-arg=-D__cpp_concepts=202002L \
	-extra-arg=-Wno-unknown-warning-option -extra-arg=-Wno-macro-redefined \
	-extra-arg=-Wno-builtin-macro-redefined
tidy: configure
	run-clang-tidy-16 -p $(BUILD_DIR) -quiet -j $(JOBS) $(TIDY_ARGS) '$(abspath src)/.*\.cpp$$' > $(BUILD_DIR)/tidy.log 2>&1 \
		|| { grep -E 'warning:|error:' $(BUILD_DIR)/tidy.log; echo "tidy: findings, see $(BUILD_DIR)/tidy.log"; exit 1; }
	@echo "tidy: no findings"

bench: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DDORVANE_TESTS=OFF -DDORVANE_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BENCH_DIR) -j $(JOBS)
	@for b in $(BENCH_DIR)/bench/*_bench; do echo "== $$b"; $$b --benchmark_min_time=0.2; done

# The real server and client on loopback against nginx, and a no-op playbook
# through ansible-playbook, ansible-runner and dorvane (needs root, wrk, nginx,
# hyperfine, ansible-runner; see bench/README.md).
bench-compare: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DDORVANE_TESTS=OFF -DDORVANE_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BENCH_DIR) -j $(JOBS) --target dorvane
	$(PYTHON) bench/server_bench.py --bin $(BENCH_DIR)/dorvane
	$(PYTHON) bench/cli_bench.py --bin $(BENCH_DIR)/dorvane
	$(PYTHON) bench/compare_runners.py --bin $(BENCH_DIR)/dorvane

# libFuzzer targets (clang 16): each replays its kept regression inputs, then
# fuzzes a copy of its seed corpus for FUZZ_SECONDS; fails on any crash.
fuzz: deps
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_COMPILER=clang++-16 -DDORVANE_FUZZ=ON -DDORVANE_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz
	bash tests/fuzz/run.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

# The real road: three SSH hosts in network namespaces, the OCR model
# deployed over SSH (needs root). demo-local: the localhost toy, for machines
# without network namespaces.
demo: deps build
	@bash scripts/demo.sh ssh

demo-local: deps build
	@bash scripts/demo.sh local

run: build
	$(BUILD_DIR)/dorvane server

format:
	@find src tests bench -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

check-format:
	@find src tests bench -name '*.cpp' -o -name '*.hpp' | xargs clang-format --dry-run --Werror

clean:
	rm -rf $(BUILD_DIR) $(SAN_DIR) $(TSAN_DIR) $(BENCH_DIR) $(FUZZ_DIR)
