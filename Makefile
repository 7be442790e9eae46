# The two commands of the README: `make run` and `make test`.
# Each installs what is missing (scripts/deps), configures with CMake presets and builds.

SHELL := /bin/bash
.DEFAULT_GOAL := run

.PHONY: run test deps deps-native build build-run build-asan test-native test-asan format format-check clean
.PHONY: build-fuzz fuzz test-fuzz build-tsan test-tsan build-windows run-windows test-windows
.PHONY: package check-layers

deps:
	@scripts/deps >/dev/null

deps-native:
	@scripts/deps --native >/dev/null

build: deps-native
	cmake --preset default >/dev/null
	cmake --build --preset default

# Only the result-variant program and what it links, for `make run`.
build-run: deps-native
	cmake --preset default >/dev/null
	cmake --build --preset default --target result_variants

build-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan

build-windows: deps
	cmake --preset windows >/dev/null
	cmake --build --preset windows

# The result-variant program against the user's own nuk home.
run: build-run
	./build/default/tests/result_variants

# The Windows result-variant program under Wine, against the Wine user's nuk home.
run-windows: deps
	cmake --preset windows >/dev/null
	cmake --build --preset windows --target result_variants
	cmake/wine-run ./build/windows/tests/result_variants.exe

test-native: build
	ctest --preset default

test-asan: build-asan
	ctest --preset asan

build-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan

test-tsan: build-tsan
	ctest --preset tsan

build-fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz

# Each fuzz target for FUZZ_SECONDS (default 60); a crash fails. `make test` gives each 30 s.
FUZZ_SECONDS ?= 60
fuzz: build-fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run build/fuzz

test-fuzz: build-fuzz
	FUZZ_SECONDS=30 fuzz/run build/fuzz

# Wine's services stay up for the whole run instead of starting again for every test.
test-windows: build-windows
	cmake/wine-run --hold ctest --preset windows

# No folder of src/ includes a folder above it (base, platform, common, agent, kiv).
check-layers:
	scripts/check-layers

# The full gate: the layer check, native build and tests, the address and thread sanitizer
# builds and tests (spools shared by processes and threads), the fuzz targets, then the
# Windows build and its tests under Wine. Each stage says how long it took, build included.
GATE_STAGES := check-layers test-native test-asan test-tsan test-fuzz test-windows
test: deps
	@for stage in $(GATE_STAGES); do \
	    start=$$(date +%s); \
	    $(MAKE) --no-print-directory $$stage || exit 1; \
	    echo "gate: $$stage passed in $$(( $$(date +%s) - start )) s"; \
	done

# The benchmarks beside their floors: five repetitions each, then one table of medians, floors
# and ratios. Extra options through BENCH_ARGS, e.g. BENCH_ARGS=--benchmark_filter=queue.
.PHONY: bench
BENCH_ARGS ?=
bench: build
	./build/default/bench/kiv_bench --benchmark_repetitions=5 \
		--benchmark_report_aggregates_only=true $(BENCH_ARGS)

# The packages, in build/packages: a Windows x86-64 ZIP (kiv.exe, README, notices) and a
# Debian .deb of the native build.
package: build build-windows
	cpack --preset default
	cpack --preset windows

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

format-check:
	clang-format --dry-run -Werror $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf build
