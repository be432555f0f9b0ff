#!/usr/bin/env bash
# Installs the Debian packages a group of make targets needs, and only those
# that are missing. Usage: install-deps.sh build|test|bench|deb [--list]
# (--list prints the group's packages instead).
set -euo pipefail

build_pkgs=(cmake make g++ pkg-config clang-format
  libsqlite3-dev libxcb1-dev libxcb-randr0-dev libxau-dev
  libsimdjson-dev googletest libgtest-dev libbenchmark-dev)
test_pkgs=(python3 locales util-linux iproute2 procps sqlite3 xvfb
  prometheus prometheus-node-exporter)
bench_pkgs=(hyperfine findutils procps sqlite3 time)
deb_pkgs=(build-essential debhelper dpkg-dev lintian debootstrap util-linux procps)

want=("${build_pkgs[@]}")
case "${1:-build}" in
  build) ;;
  test) want+=("${test_pkgs[@]}") ;;
  bench) want+=("${test_pkgs[@]}" "${bench_pkgs[@]}") ;;
  deb) want+=("${deb_pkgs[@]}") ;;
  *) echo "usage: $0 build|test|bench|deb [--list]" >&2; exit 2 ;;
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
