# The two commands of the README: `make run` and `make test`.
# Each installs what is missing (scripts/deps), configures with CMake presets and builds.

SHELL := /bin/bash
.DEFAULT_GOAL := run

.PHONY: run test deps deps-native build build-asan test-native test-asan format format-check clean

deps:
	@scripts/deps >/dev/null

deps-native:
	@scripts/deps --native >/dev/null

build: deps-native
	cmake --preset default >/dev/null
	cmake --build --preset default

build-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan

# The result-variant program against the user's own nuk home.
run: build
	./build/default/tests/result_variants

test-native: build
	ctest --preset default

test-asan: build-asan
	ctest --preset asan

# The full gate: native build and tests, then the sanitizer build and tests.
test: deps
	$(MAKE) --no-print-directory test-native
	$(MAKE) --no-print-directory test-asan

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

format-check:
	clang-format --dry-run -Werror $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf build
