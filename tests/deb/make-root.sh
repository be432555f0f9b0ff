#!/usr/bin/env bash
# Makes the minimal Debian root of one release that the installed checks
# boot: systemd as on a player, plus what the player-side fixtures need (an
# X server, a Python for the stand-in control port, node_exporter). Made
# once at BASE.pristine; each check starts from a copy of it at ROOT.
# Usage: make-root.sh DIST BASE ROOT [PACKAGE...]
#   DIST: bullseye, bookworm or trixie; PACKAGE: extra packages, e.g. the
#   agent's dependencies.
set -euo pipefail
dist=$1 base=$2 root=$3; shift 3
pristine=$base.pristine
mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
security=$(awk '/^URIs:/ {print $2}' /etc/apt/sources.list.d/debian.sources | grep -m1 -- -security$ \
  || echo http://deb.debian.org/debian-security)
fixture_pkgs=(adduser man-db xvfb xauth python3 curl procps prometheus-node-exporter "$@")
# Installed by the checks inside the booted root, from apt's cache there:
# the push package pulls victoria-metrics in, the tarball's install.sh
# --push uses it; the repository's player runs unattended-upgrades.
cached_pkgs=(victoria-metrics unattended-upgrades)

if [ ! -x "$pristine/lib/systemd/systemd" ]; then
  rm -rf --one-file-system "$pristine" "$pristine.tmp"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus \
    "$dist" "$pristine.tmp" "$mirror" >"$base.debootstrap.log" 2>&1 \
    || { tail -20 "$base.debootstrap.log" >&2; exit 1; }
  # The release's own suites from this machine's mirrors, with its updates.
  rm -f "$pristine.tmp/etc/apt/sources.list"
  cat >"$pristine.tmp/etc/apt/sources.list.d/debian.sources" <<EOF
Types: deb
URIs: $mirror
Suites: $dist $dist-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: $security
Suites: $dist-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  mv "$pristine.tmp" "$pristine"
fi
missing=()
for p in "${fixture_pkgs[@]}"; do
  chroot "$pristine" dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed \
    || missing+=("$p")
done
uncached=()
for p in "${cached_pkgs[@]}"; do
  compgen -G "$pristine/var/cache/apt/archives/${p}_*.deb" >/dev/null || uncached+=("$p")
done
if [ ${#missing[@]} -gt 0 ] || [ ${#uncached[@]} -gt 0 ]; then
  cp /etc/resolv.conf "$pristine/etc/resolv.conf"
  # Nothing may start inside the chroot: the container boots them later.
  printf '#!/bin/sh\nexit 101\n' >"$pristine/usr/sbin/policy-rc.d"
  chmod 755 "$pristine/usr/sbin/policy-rc.d"
  # man finds a page without man-db's index, whose build takes minutes at
  # every install of a package with a page.
  echo 'man-db man-db/auto-update boolean false' | chroot "$pristine" debconf-set-selections
  chroot "$pristine" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  chroot "$pristine" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >"$base.apt.log"
  chroot "$pristine" apt-get clean
  chroot "$pristine" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends --download-only "${cached_pkgs[@]}" >>"$base.apt.log"
  rm -f "$pristine/usr/sbin/policy-rc.d"
fi
rm -rf --one-file-system "$root"
cp -a "$pristine" "$root"
