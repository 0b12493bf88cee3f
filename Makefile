# The README's two commands, and a few helpers.
JOBS ?= $(shell nproc)
CMAKE ?= cmake

.PHONY: all deps test demo build-test build-release clean format fuzz bench

all: build-release

deps:
	./scripts/install-deps

build-test: deps
	$(CMAKE) -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DHALVISTRA_SANITIZE=ON -DHALVISTRA_WERROR=ON
	$(CMAKE) --build build/test -j $(JOBS)

# Builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
test: build-test
	cd build/test && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS)

build-release: deps
	$(CMAKE) -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DHALVISTRA_TESTS=OFF
	$(CMAKE) --build build/release -j $(JOBS) --target halvistra

# Runs the service in the foreground on the built-in simulated rig; Ctrl+C stops it.
demo: build-release
	mkdir -p build/demo/config build/demo/logs
	cp config/demo.jsonc build/demo/config/config.jsonc
	HALVISTRA_CONFIG_PATH=$(CURDIR)/build/demo/config HALVISTRA_LOG_PATH=$(CURDIR)/build/demo/logs \
		./build/release/src/service/host/halvistra

bench: deps
	$(CMAKE) -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DHALVISTRA_TESTS=OFF -DHALVISTRA_BENCH=ON
	$(CMAKE) --build build/bench -j $(JOBS)

format:
	find src platform tests bench -name '*.h' -o -name '*.cpp' | grep -v '^tests/schemas' | xargs clang-format -i

clean:
	rm -rf build
