#!/usr/bin/env bash
# Installs the Debian packages that a group of make targets needs, and only
# those that are missing; with --list, prints the group's packages instead.
# Every package the project builds, tests or runs its tools with is listed
# here and nowhere else. Usage: install-deps.sh GROUP [--list]
#   build  the agent alone (make build, make run; the package's build too)
#   static the fully static agent (make static, and the package's build)
#   test   the tests: GoogleTest, Google Benchmark (the benchmarks build with
#          the tests), the real peers of the end-to-end tests, the servers
#          the rules, Alertmanager's configuration and the central servers'
#          layout are tried on (openssl makes the layout's certificates, curl
#          is the stores' catch-up's, keepalived's Debian unit gives the front's
#          command line), and the bill of materials' generator (dpkg-dev) and
#          validator (python3-jsonschema)
#   bench  the tools the benchmarks are compared with
#   lint   the format and static checks (make lint)
#   fuzz   the fuzz targets (clang and libFuzzer)
#   fleet  the simulated fleet (make fleet, make demo; openssl and
#          apache2-utils make its credentials, nftables its pushed players' router,
#          keepalived the address the two store hosts share)
#   deb    building the Debian packages and the release tarball, and their
#          checks (openssl and apache2-utils make the fleet's credentials);
#          the signed apt repository (reprepro, gpg) and its players'
#          checks; the reproducibility check (faketime, diffoscope)
set -euo pipefail

build_pkgs=(cmake make g++ pkg-config
  libsqlite3-dev libxcb1-dev libxcb-randr0-dev)
# The static libraries that the build packages' own static libraries need
# (glibc's, libstdc++'s and libgcc's come with g++); pkg-config --static
# names zlib for SQLite, which takes nothing from it.
static_pkgs=(libxau-dev libxdmcp-dev libxcb-render0-dev zlib1g-dev)
test_pkgs=(googletest libbenchmark-dev python3 python3-yaml python3-jsonschema locales util-linux
  iproute2 procps sqlite3 xvfb prometheus prometheus-node-exporter victoria-metrics
  prometheus-alertmanager openssl curl keepalived dpkg-dev ccache)
bench_pkgs=(hyperfine findutils time)
lint_pkgs=(clang-format clang-tidy)
fuzz_pkgs=(clang-14 libfuzzer-14-dev libclang-rt-14-dev)
fleet_pkgs=(apache2-utils nftables keepalived)
deb_pkgs=(build-essential debhelper dpkg-dev lintian debootstrap util-linux procps python3-yaml
  openssl apache2-utils reprepro gpg gpg-agent faketime diffoscope-minimal)

want=("${build_pkgs[@]}")
case "${1:-build}" in
  build) ;;
  static) want+=("${static_pkgs[@]}") ;;
  test) want+=("${test_pkgs[@]}") ;;
  bench) want+=("${test_pkgs[@]}" "${bench_pkgs[@]}") ;;
  lint) want+=("${test_pkgs[@]}" "${lint_pkgs[@]}") ;;
  fuzz) want+=("${fuzz_pkgs[@]}") ;;
  fleet) want+=("${test_pkgs[@]}" "${fleet_pkgs[@]}") ;;
  deb) want+=("${static_pkgs[@]}" "${deb_pkgs[@]}") ;;
  *) echo "usage: $0 build|static|test|bench|lint|fuzz|fleet|deb [--list]" >&2; exit 2 ;;
esac
if [ "${2:-}" = --list ]; then
  printf '%s\n' "${want[@]}"
  exit 0
fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# Packaged services must not start on install: the tests start their own.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && own_policy=1
fi
trap '[ "$own_policy" = 1 ] && rm -f "$policy"' EXIT
apt-get install -y -qq --no-install-recommends "${missing[@]}"
