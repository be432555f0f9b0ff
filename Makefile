# Set-up, build and tests on a Debian 12 machine. Missing Debian packages are
# installed first (as root).
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Where the tree's Python imports from, for every recipe (ctest sets the same
# for its tests): the repository's root, for the fleet package and the rule
# renderer, and tests/support, for the player's fakes (dmpfake, imported by
# that name in the roots it is copied into too) and the end-to-end harness.
export PYTHONPATH := $(CURDIR):$(CURDIR)/tests/support
# The version of the package and the tarball, from debian/changelog.
VERSION = $(shell dpkg-parsechangelog -S Version)

.PHONY: build static run test test-plain test-asan test-tsan test-static tree-plain tree-asan tree-tsan tree-static bench fuzz fuzz-build soak lint deb tarball test-deb deb-next repo repo-promote repo-pull reproducible format clean

# The agent alone: build/dmp-agent, with nothing but the build packages.
build: deps-build
	cmake -S . -B build $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS) --target dmp-agent

# The agent fully static, for any x86-64 Linux whatever its libraries:
# build-static/dmp-agent. Its link refuses an agent that would need any of
# this machine's libraries at run time (scripts/static-link.sh).
static: deps-static
	cmake -S . -B build-static -DDMP_STATIC=ON $(CMAKE_FLAGS)
	cmake --build build-static -j $(JOBS) --target dmp-agent

# Runs the agent in the foreground; the first metrics file appears in
# ./dmp.prom 30 seconds after start.
run: build
	./build/dmp-agent --metrics_filename=$(CURDIR)/dmp.prom

# Every test, in four build trees (docs/TESTING.md): tree-NAME configures and
# builds one, test-NAME builds it and runs its tests. make test builds the
# trees one at a time, each with JOBS jobs, and runs a tree's tests while the
# next one builds, since they spend most of their time waiting for the
# agent's 30-second writes. Each step's output comes whole once it is done.
TREES = plain static asan tsan
test: deps-test deps-static
	$(MAKE) -j 4 --output-sync=target --no-print-directory IN_TURN=1 $(addprefix test-,$(TREES))

ifdef IN_TURN
tree-static: | tree-plain
tree-asan: | tree-static
tree-tsan: | tree-asan
endif

# The trees compile through ccache. The static tree's compile commands are
# the plain tree's but for the tree's own directory: with paths taken
# relative to the checkout, and that directory kept out of the key (its
# objects then name the plain tree's directory in their debug information),
# the static tree only links after the plain one.
TREE_FLAGS = -DCMAKE_CXX_COMPILER_LAUNCHER=ccache $(CMAKE_FLAGS)
export CCACHE_BASEDIR = $(CURDIR)
export CCACHE_NOHASHDIR = true
# cmake's own make runs as if started by hand: as a sub-make it would wrap
# each of its steps in directory messages.
TREE_BUILD = env -u MAKEFLAGS -u MAKELEVEL cmake --build

tree-plain: deps-test
	cmake -S . -B build -DDMP_TESTS=all $(TREE_FLAGS)
	$(TREE_BUILD) build -j $(JOBS)

test-plain: tree-plain
	ctest --test-dir build --output-on-failure -j 3

# The static agent passes the dynamic one's tests: the unit tests, linked
# static too, and the golden end-to-end run on this machine and in a root
# that holds nothing but the agent and the fixtures (tests/static). The
# released binary's golden run in each Debian release's root is make
# test-deb's, which makes those roots anyway.
tree-static: deps-test deps-static
	cmake -S . -B build-static -DDMP_STATIC=ON -DDMP_TESTS=all $(TREE_FLAGS)
	$(TREE_BUILD) build-static -j $(JOBS)

test-static: tree-static
	ctest --test-dir build-static --output-on-failure -j 3 -L unit
	ctest --test-dir build-static --output-on-failure -j 3 -R '^e2e_golden'

tree-asan: deps-test
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DDMP_SANITIZE=address,undefined -DDMP_TESTS=unit $(TREE_FLAGS)
	$(TREE_BUILD) build-asan -j $(JOBS)

test-asan: tree-asan
	ctest --test-dir build-asan --output-on-failure -j $(JOBS) -L unit

tree-tsan: deps-test
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DDMP_SANITIZE=thread -DDMP_TESTS=concurrency $(TREE_FLAGS)
	$(TREE_BUILD) build-tsan -j $(JOBS)

test-tsan: tree-tsan
	ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -L concurrency

# Times each monitor's pass beside the tool an operator would use instead,
# then the agent's idle footprint, for the dynamic and the static build side
# by side; see BENCHMARKS.md. Inputs are generated once into
# build/bench-data. BENCH_FLAGS=--quick gives a short run.
IDLE_SECONDS ?= 120
BENCH_FLAGS ?=
bench: deps-bench deps-static
	cmake -S . -B build -DDMP_TESTS=all $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)
	cmake -S . -B build-static -DDMP_STATIC=ON -DDMP_TESTS=all $(CMAKE_FLAGS)
	cmake --build build-static -j $(JOBS) --target dmp-agent dmp-bench
	/usr/bin/python3 bench/run_bench.py --build build --static-build build-static \
	  --data build/bench-data --idle-seconds $(IDLE_SECONDS) $(BENCH_FLAGS)

# Runs each fuzz target (tests/fuzz) for FUZZ_SECONDS, one after the other,
# built with clang, libFuzzer, ASan and UBSan in build-fuzz; prints the
# executions and crashes of each. make test replays the seed corpora; make
# lint builds the targets (fuzz-build) without running them.
FUZZ_SECONDS ?= 60
fuzz: fuzz-build
	scripts/run-fuzz.sh build-fuzz $(FUZZ_SECONDS)

fuzz-build: deps-fuzz
	cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DDMP_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS)

# Every polling monitor with a 1 ms interval in one process against
# fixtures, SOAK_PASSES passes each after a warm-up, under ASan/LSan and then
# TSan; prints descriptors, threads and resident memory before and after,
# which must stay flat. Not part of make test: it runs for minutes.
SOAK_PASSES ?= 3000
SOAK_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDMP_TESTS=none -DDMP_SOAK=ON
soak: deps-build
	cmake -S . -B build-soak-asan $(SOAK_FLAGS) -DDMP_SANITIZE=address,undefined
	cmake --build build-soak-asan -j $(JOBS) --target dmp_soak
	ASAN_OPTIONS=quarantine_size_mb=1:detect_leaks=1 build-soak-asan/tests/soak/dmp_soak $(SOAK_PASSES)
	cmake -S . -B build-soak-tsan $(SOAK_FLAGS) -DDMP_SANITIZE=thread
	cmake --build build-soak-tsan -j $(JOBS) --target dmp_soak
	TSAN_OPTIONS=halt_on_error=1 build-soak-tsan/tests/soak/dmp_soak $(SOAK_PASSES)

# The Debian package, checked by lintian: build/deb/dmp-agent_<version>_amd64.deb.
deb: deps-deb
	JOBS=$(JOBS) scripts/build-deb.sh

# The release tarball for the systemd distributions without the package:
# build/dmp-agent-<version>-linux-amd64.tar.gz, the package's binary with the
# unit, the man page, install.sh and uninstall.sh.
tarball: deb
	scripts/build-tarball.sh build/deb/dmp-agent_$(VERSION)_amd64.deb build

# Checks that the package and the tarball carry the same binary and bill of
# materials; installs the package, and the tarball with its install.sh,
# each into a booted minimal root of every release in DISTS with a player's
# fixtures, then checks the service; for the package an upgrade, a removal
# and a purge, for the tarball install.sh run twice, an upgrade and
# uninstall.sh; runs the golden end-to-end test of that binary chrooted into
# each release's root; and has a player of each release take the agent from
# the signed repository, with a newer version of the same source
# (deb-next) through the rollout of docs/RELEASING.md. The releases run side
# by side; their logs are in build/test-deb.
DISTS ?= bullseye bookworm trixie
test-deb: deps-test deb tarball deb-next
	tests/deb/test-releases.sh build/deb/dmp-agent_$(VERSION)_amd64.deb \
	  build/dmp-agent-$(VERSION)-linux-amd64.tar.gz \
	  build/deb-next/dmp-agent_$(NEXT_VERSION)_amd64.deb $(DISTS)

# The same source as the next version, for make test-deb's upgrades from the
# repository: build/deb-next.
NEXT_VERSION = $(VERSION)+next1
deb-next: deps-deb
	JOBS=$(JOBS) scripts/build-deb.sh build/deb-next $(NEXT_VERSION)

# The signed apt repository (docs/RELEASING.md): make repo publishes this
# version's packages to the canary suites of every release in REPO_DIR
# (reprepro's state; REPO_DIR/public is what the players are served), and
# the release files with their signed SHA256SUMS in
# REPO_DIR/public/releases/<version>. repo-promote copies what the canary
# suites hold to every player's suites; repo-pull PULL_VERSION=<version>
# takes that version out of the canary suites. REPO_KEY is the fingerprint
# of the signing key in GNUPGHOME's keyring (gpg's default one without it);
# without REPO_KEY a throwaway key made in build/repo-key signs, for tests.
REPO_DIR ?= build/repo
REPO_KEY ?=
PULL_VERSION ?=
APT_REPO = REPO_KEY=$(REPO_KEY) scripts/apt-repo.sh
repo: deb tarball
	$(APT_REPO) publish $(REPO_DIR) build/deb/dmp-agent_$(VERSION)_amd64.deb \
	  build/deb/dmp-agent-push_$(VERSION)_all.deb build/dmp-agent-$(VERSION)-linux-amd64.tar.gz

repo-promote: deps-deb
	$(APT_REPO) promote $(REPO_DIR)

repo-pull: deps-deb
	$(APT_REPO) pull $(REPO_DIR) $(PULL_VERSION)

# Builds the packages and the tarball a second time, in another directory,
# more than a year later by the clock the build sees (faketime), in another
# time zone and locale and with another umask, and requires the same bytes
# as make deb and make tarball made; on a difference diffoscope's report
# says where.
reproducible: deb tarball
	JOBS=$(JOBS) scripts/check-reproducible.sh build/deb build/dmp-agent-$(VERSION)-linux-amd64.tar.gz

# deps-GROUP installs the Debian packages of one group of scripts/install-deps.sh.
DEPS = $(addprefix deps-,build static test bench fuzz deb lint fleet)
.PHONY: $(DEPS)
$(DEPS): deps-%:
	scripts/install-deps.sh $*

# Formatting and a short static analysis, warnings as errors: the checks and
# their reasons are in .clang-tidy. Uses the test build's compile commands.
# An include that climbs with ".." would get past the per-library include
# paths that keep the layers apart, so none is let through. Builds the fuzz
# targets too, which only clang builds. The README's five lines of the
# metrics file must be lines of the golden file they are taken from.
LINT_SOURCES = $(shell find src tests bench -name '*.cpp' -o -name '*.h')
lint: deps-lint fuzz-build
	clang-format --dry-run -Werror $(LINT_SOURCES)
	! grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]*/)?\.\./' $(LINT_SOURCES)
	! grep -A4 '^    # HELP dmp_' README.md | sed 's/^    //' | grep -vxF -f tests/e2e/golden/zad-ayuda.prom
	cmake -S . -B build -DDMP_TESTS=all $(CMAKE_FLAGS) >/dev/null
	cmake --build build -j $(JOBS)
	find src -name '*.cpp' | xargs -P $(JOBS) -n 4 clang-tidy -p build --quiet

format: deps-lint
	clang-format -i $(LINT_SOURCES)

clean:
	rm -rf build build-static build-asan build-tsan build-fuzz build-soak-asan build-soak-tsan

# A simulated fleet of players on real Prometheus, Alertmanager, node_exporter,
# VictoriaMetrics and vmalert (fleet/): injects every fault kind, checks that
# exactly the expected alerts fire, each notified once, measures, and proves
# the Grafana dashboard's queries. Needs root (namespaces). N players, SHARDS
# Prometheus shards (vmalert evaluates the fleet-wide rules when there are two
# or more). COLLECTORS: node_exporter's flags, lean (deploy/node_exporter's)
# or default (its default collectors, for comparison).
N ?= 20
SHARDS ?= 2
COLLECTORS ?= lean
.PHONY: fleet demo demo-check fleet-agent fleet-central fleet-central-table fleet-drills
fleet: deps-fleet fleet-agent
	python3 -m unittest discover -s tests/fleet -p 'test_*.py'
	python3 -m fleet.run --players $(N) --shards $(SHARDS) --collectors $(COLLECTORS)

# The central side's failure drills (fleet/drills.py): the fleet in
# deploy/central's layout, each kind of central server killed with SIGKILL
# for KILL_FOR seconds while a fault goes in, both vmalerts of a kind at
# once, the Alertmanager cluster split, a pushed player's link cut for
# OUTAGE seconds; prints what was lost, how late each alert came, what fired
# falsely. Needs root; about an hour (57 minutes under load). CI need not
# run it.
KILL_FOR ?= 240
OUTAGE ?= 660
fleet-drills: deps-fleet fleet-agent
	python3 -m unittest discover -s tests/fleet -p 'test_*.py'
	python3 -m fleet.drills --players $(N) --shards $(SHARDS) --kill-for $(KILL_FOR) --outage $(OUTAGE)

# The central side at fleet size (fleet/central.py): N players replayed from
# two real players' captured pages, scraped every 30 s by SHARDS Prometheus
# shards, VictoriaMetrics, vmalert and Alertmanager; measures them and checks
# the alerts of faults in a few players' pages. N may list sizes run in turn
# (1000,3000); fleet-central-table runs the three sizes of docs/SCALING.md.
# Needs root. A size ends at CENTRAL_LIMIT seconds.
CENTRAL_LIMIT ?= 3600
fleet-central: N = 1000
fleet-central: deps-fleet fleet-agent
	/usr/bin/python3 -m unittest discover -s tests/fleet -p 'test_*.py'
	/usr/bin/python3 -m fleet.central --players $(N) --shards $(SHARDS) --time-limit $(CENTRAL_LIMIT)

fleet-central-table: deps-fleet fleet-agent
	$(MAKE) fleet-central N=1000,3000,10000

# A few players left running: prints one player's dmp_ families and the
# firing alerts, and serves Prometheus and Alertmanager on 127.0.0.1 until
# Ctrl-C. DEMO_PORTS: Prometheus's and Alertmanager's ports there.
DEMO_PORTS ?= 9090,9093
demo: deps-fleet fleet-agent
	python3 -m fleet.run --demo --players 3 --shards 1 --ports $(DEMO_PORTS)

# make demo in a pseudo-terminal as a newcomer meets it: every printed link
# and amtool command answers, and Ctrl-C ends make with status 0.
demo-check: deps-fleet
	python3 -m fleet.demo_check --ports $(DEMO_PORTS)

# The agent alone: the fleet needs none of the tests' build.
fleet-agent: build
