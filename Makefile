# Set-up, build and tests on a Debian 12 machine. Missing Debian packages are
# installed first (as root).
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: build run test test-plain test-asan test-tsan bench deb test-deb deps-build deps-test deps-bench deps-deb format clean

build: deps-build
	cmake -S . -B build $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

# Runs the agent in the foreground; the first metrics file appears in
# ./dmp.prom 30 seconds after start.
run: build
	./build/dmp-agent --metrics_filename=$(CURDIR)/dmp.prom

test: deps-test test-plain test-asan test-tsan

test-plain: build
	ctest --test-dir build --output-on-failure -j 3

test-asan: deps-build
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DDMP_SANITIZE=address,undefined -DDMP_TESTS=unit
	cmake --build build-asan -j $(JOBS)
	ctest --test-dir build-asan --output-on-failure -j $(JOBS) -L unit

test-tsan: deps-build
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DDMP_SANITIZE=thread -DDMP_TESTS=concurrency
	cmake --build build-tsan -j $(JOBS)
	ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -L concurrency

# Times each monitor's pass beside the tool an operator would use instead,
# then the agent's idle footprint; see BENCHMARKS.md. Inputs are generated
# once into build/bench-data. BENCH_FLAGS=--quick gives a short run.
IDLE_SECONDS ?= 120
BENCH_FLAGS ?=
bench: deps-bench build
	python3 bench/run_bench.py --build build --data build/bench-data --idle-seconds $(IDLE_SECONDS) $(BENCH_FLAGS)

# The Debian package, checked by lintian: build/deb/dmp-agent_<version>_amd64.deb.
deb: deps-deb
	JOBS=$(JOBS) scripts/build-deb.sh

# Installs the package into a booted minimal Debian 12 with a player's
# fixtures, then checks the service, an upgrade, a removal and a purge.
test-deb: deb
	tests/deb/test-deb.sh build/deb

deps-build:
	scripts/install-deps.sh build

deps-test:
	scripts/install-deps.sh test

deps-bench:
	scripts/install-deps.sh bench

deps-deb:
	scripts/install-deps.sh deb

format:
	find src tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan
