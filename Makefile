# What a user types: make run (serves the demo site) and make test.
JOBS ?= $(shell nproc)
BUILD ?= build
# WERROR=ON makes every compiler warning an error (CI builds so).
WERROR ?= OFF

.PHONY: deps deps-server build build-server run test test-asan test-tsan lint format-check bench clean fuzz fuzz-smoke

# Everything the tests need (the browser test's chromium among it).
deps:
	@bash scripts/deps.sh

# Only what building and running the server needs.
deps-server:
	@bash scripts/deps.sh --server

# Every target: both programs, the tests and the benchmarks.
build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DKOVRA_TESTS=ON -DKOVRA_BENCH=ON -DKOVRA_WERROR=$(WERROR)
	cmake --build $(BUILD) -j $(JOBS)

# The two programs alone, in the same build folder: a first `make run` on a fresh machine
# waits for these and nothing else, and a later `make test` reuses what they compiled.
build-server:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DKOVRA_TESTS=OFF -DKOVRA_BENCH=OFF
	cmake --build $(BUILD) -j $(JOBS) --target kovra quirlo

run: deps-server build-server
	@echo "Kovra demo site: http://localhost:38080/"
	cd example && ../$(BUILD)/kovra

# The load and fault tests leave their figures (connections held, requests answered, peak
# memory) in load-figures.txt: printed last, whatever the outcome.
test: deps build
	cd $(BUILD) && { ctest --output-on-failure -j $(JOBS); status=$$?; \
	  echo "== load and fault test figures"; cat load-figures.txt 2>/dev/null; exit $$status; }

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVRA_SANITIZE=ON -DKOVRA_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	cd build-asan && { ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS); status=$$?; \
	  echo "== load and fault test figures (AddressSanitizer build)"; cat load-figures.txt 2>/dev/null; exit $$status; }

test-tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVRA_TSAN=ON -DKOVRA_BENCH=OFF
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && ctest --output-on-failure -j $(JOBS) -L concurrency

# Formatting (.clang-format) and clang-tidy's checks (.clang-tidy); scripts/lint.sh --fix
# rewrites the formatting.
lint:
	BUILD=$(BUILD) JOBS=$(JOBS) bash scripts/lint.sh

# The formatting alone (what CI checks on every run).
format-check:
	bash scripts/lint.sh --format

bench: deps build
	@for b in $(BUILD)/bench_*; do [ -x "$$b" ] && "$$b"; done; true
	BUILD=$(BUILD) bash bench/load.sh
	BUILD=$(BUILD) bash bench/static-vs-nginx.sh
	BUILD=$(BUILD) bash bench/tail-latency.sh
	BUILD=$(BUILD) bash bench/https-vs-nginx.sh
	BUILD=$(BUILD) bash bench/static-differential.sh
	BUILD=$(BUILD) bash bench/page-vs-peers.sh
	BUILD=$(BUILD) bash bench/page-vs-nginx.sh
	BUILD=$(BUILD) bash bench/render-vs-peer.sh
	BUILD=$(BUILD) bash bench/access-log.sh
	BUILD=$(BUILD) bash bench/coding-savings.sh
	BUILD=$(BUILD) bash bench/live-reload.sh

# libFuzzer targets (fuzz/), built with clang in build-fuzz/ and run one after the other for
# FUZZ_SECONDS each; fails when one finds anything. fuzz/README.md tells the rest.
FUZZ_SECONDS ?= 300
fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) bash fuzz/run.sh

fuzz-smoke:
	FUZZ_SECONDS=20 JOBS=$(JOBS) bash fuzz/run.sh

clean:
	rm -rf $(BUILD) build-asan build-tsan
