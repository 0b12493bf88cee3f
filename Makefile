# The README's two commands, and a few helpers.
JOBS ?= $(shell nproc)
CMAKE ?= cmake

.PHONY: all deps test demo build-test build-release build-fuzz clean format fuzz bench tsan

all: build-release

deps:
	./scripts/install-deps

build-test: deps
	$(CMAKE) -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DHALVISTRA_SANITIZE=ON -DHALVISTRA_WERROR=ON -DHALVISTRA_BENCH=ON
	$(CMAKE) --build build/test -j $(JOBS)

# Builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test; builds every
# benchmark and fuzz target too, and runs each fuzz target for TEST_FUZZ_SECONDS on its seeds.
test: FUZZ_RUN_SECONDS = $(TEST_FUZZ_SECONDS)
test: build-test build-fuzz
	cd build/test && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS)
	cd build/fuzz && ctest --output-on-failure -j 2

build-release: deps
	$(CMAKE) -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DHALVISTRA_TESTS=OFF
	$(CMAKE) --build build/release -j $(JOBS) --target halvistra

# Runs the service in the foreground on the built-in simulated rig; Ctrl+C stops it.
demo: build-release
	mkdir -p build/demo/config build/demo/logs
	cp config/demo.jsonc build/demo/config/config.jsonc
	HALVISTRA_CONFIG_PATH=$(CURDIR)/build/demo/config HALVISTRA_LOG_PATH=$(CURDIR)/build/demo/logs \
		./build/release/src/service/host/halvistra

# Release build of every benchmark in build/bench (run them by hand: see the README).
bench: deps
	$(CMAKE) -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DHALVISTRA_TESTS=OFF -DHALVISTRA_BENCH=ON
	$(CMAKE) --build build/bench -j $(JOBS)

# Every C++ test under ThreadSanitizer, in build/tsan; a race it reports fails the test it shows
# in. The e2e files are left out: they drive the service's executable, not the checker's view of it.
tsan: deps
	$(CMAKE) -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DHALVISTRA_TSAN=ON -DHALVISTRA_WERROR=ON
	$(CMAKE) --build build/tsan -j $(JOBS)
	cd build/tsan && ctest --output-on-failure -j $(JOBS) -E '^e2e[.]'

# libFuzzer targets (fuzz/CMakeLists.txt) in build/fuzz, built with clang, ASan and UBSan, with the
# asserts kept. Each registered run searches for FUZZ_RUN_SECONDS: FUZZ_SECONDS under `make fuzz`,
# TEST_FUZZ_SECONDS under `make test`.
FUZZ_SECONDS ?= 600
TEST_FUZZ_SECONDS ?= 15
FUZZ_RUN_SECONDS ?= $(TEST_FUZZ_SECONDS)
FUZZ_CC ?= clang
FUZZ_CXX ?= clang++
build-fuzz: deps
	$(CMAKE) -S . -B build/fuzz -DCMAKE_C_COMPILER=$(FUZZ_CC) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
		-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG='-g -O1' -DCMAKE_CXX_FLAGS_DEBUG='-g -O1' \
		-DHALVISTRA_TESTS=OFF -DHALVISTRA_FUZZ=ON -DHALVISTRA_SANITIZE=ON -DHALVISTRA_WERROR=ON \
		-DHALVISTRA_FUZZ_SECONDS=$(FUZZ_RUN_SECONDS)
	$(CMAKE) --build build/fuzz -j $(JOBS) --target halvistra_fuzz

# Runs every fuzz target side by side for FUZZ_SECONDS; what they find stays in build/fuzz/fuzz/.
fuzz: FUZZ_RUN_SECONDS = $(FUZZ_SECONDS)
fuzz: build-fuzz
	cd build/fuzz && ctest --output-on-failure -j 2

format:
	find src platform tests bench -name '*.h' -o -name '*.cpp' | grep -v '^tests/schemas' | xargs clang-format -i

clean:
	rm -rf build
