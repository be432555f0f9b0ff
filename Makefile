# Set-up, build and tests on a Debian 12 machine. Missing Debian packages are
# installed first (as root).
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: build run test test-plain test-asan test-tsan bench deps-build deps-test deps-bench format clean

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

deps-build:
	scripts/install-deps.sh build

deps-test:
	scripts/install-deps.sh test

deps-bench:
	scripts/install-deps.sh bench

format:
	find src tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan

# A simulated fleet of players on real Prometheus, Alertmanager, node_exporter
# and VictoriaMetrics (fleet/): injects every fault kind, checks that exactly
# the expected alerts fire, measures, and proves the Grafana dashboard's
# queries. Needs root (namespaces). N players, SHARDS Prometheus shards.
N ?= 20
SHARDS ?= 2
.PHONY: fleet demo deps-fleet fleet-agent
fleet: deps-fleet fleet-agent
	python3 -m unittest discover -s fleet -p 'test_*.py'
	python3 fleet/run.py --players $(N) --shards $(SHARDS)

# A few players left running: prints one player's dmp_ families and the
# firing alerts, and serves Prometheus and Alertmanager on 127.0.0.1 until
# Ctrl-C. DEMO_PORTS: Prometheus's and Alertmanager's ports there.
DEMO_PORTS ?= 9090,9093
demo: deps-fleet fleet-agent
	python3 fleet/run.py --demo --players 3 --shards 1 --ports $(DEMO_PORTS)

deps-fleet:
	scripts/install-deps.sh fleet

# The agent alone: the fleet needs none of the tests' build.
fleet-agent: deps-build
	cmake -S . -B build $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS) --target dmp-agent
