# Two entry points: `make run` (the studio's window) and `make test`. Both
# install what is missing first.
JOBS ?= $(shell nproc)

.PHONY: run test build deps test-deps fuzz bench package clean format soak

deps:
	scripts/install-deps.sh

test-deps:
	scripts/install-deps.sh --test

build: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

run: build
	build/dev/desktop/tavro-studio

# Every test, then the unit and integration tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrent ones under ThreadSanitizer, and a
# bounded fuzzing run.
test: test-deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)
	ctest --preset dev -j $(JOBS)
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)
	$(MAKE) --no-print-directory fuzz

# Two agents, the studio's save through the web host and tpack writing one pack
# at once for SOAK_SECONDS; every acknowledged change must be there at the end.
SOAK_SECONDS ?= 30
soak: test-deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)
	cd tests && TAVRO_SOAK_SECONDS=$(SOAK_SECONDS) TAVRO_WEB_BIN=$(CURDIR)/build/dev/webhost/tavro-studio-web \
	  TAVRO_MCP_BIN=$(CURDIR)/build/dev/agent/tavro-mcp TPACK_BIN=$(CURDIR)/build/dev/cli/tpack \
	  python3 -m unittest -v pack_writers_test.PackWritersTest.test_agents_the_studio_and_tpack_lose_no_acknowledged_change

# Lays the C++ out as .clang-format says; `make test` checks it.
format: test-deps
	scripts/check-format.sh --fix

# A bounded libFuzzer run over the JSON reader and writer, seeded with the test
# corpus; then a shorter one unoptimised, where simdjson's debug checks are on.
FUZZ_RUNS ?= 200000
FUZZ_DEBUG_RUNS ?= 30000
fuzz: test-deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	mkdir -p build/fuzz/corpus
	build/fuzz/fuzz/json_fuzz -runs=$(FUZZ_RUNS) -max_len=4096 build/fuzz/corpus fuzz/corpus
	cmake --preset fuzz-debug
	cmake --build --preset fuzz-debug -j $(JOBS)
	build/fuzz-debug/fuzz/json_fuzz -runs=$(FUZZ_DEBUG_RUNS) -max_len=4096 build/fuzz/corpus fuzz/corpus

# The benchmark suite in a release build; prints one Markdown table. BENCH_SCALE
# below 1 shrinks the data sets for a quick try.
BENCH_SCALE ?= 1
bench:
	scripts/install-deps.sh --bench
	cmake --preset release -DTAVRO_BUILD_BENCH=ON
	cmake --build --preset release -j $(JOBS)
	python3 bench/run.py build/release build/bench $(BENCH_SCALE)

# The Debian package, build/package/tavro-studio_VERSION_ARCH.deb, from an
# optimised build of its own (the package preset: Debian's hardening flags, no
# build paths in the programs).
package:
	scripts/install-deps.sh --package
	cmake --preset package
	cmake --build --preset package -j $(JOBS)
	cpack --preset package

clean:
	rm -rf build
