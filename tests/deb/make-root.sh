#!/usr/bin/env bash
# Makes the minimal Debian 12 root that the package check boots: systemd as
# on a player, plus what the player-side fixtures need (an X server, a
# Python for the stand-in control port, node_exporter). Made once at
# ROOT.pristine; each check starts from a copy of it.
# Usage: make-root.sh ROOT [PACKAGE...]   (extra packages, e.g. the agent's dependencies)
set -euo pipefail
root=$1; shift
pristine=$root.pristine
mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
fixture_pkgs=(adduser man-db xvfb xauth python3 curl procps prometheus-node-exporter "$@")

if [ ! -x "$pristine/lib/systemd/systemd" ]; then
  rm -rf --one-file-system "$pristine" "$pristine.tmp"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus \
    bookworm "$pristine.tmp" "$mirror" >"$root.debootstrap.log" 2>&1
  cp /etc/apt/sources.list.d/debian.sources "$pristine.tmp/etc/apt/sources.list.d/"
  rm -f "$pristine.tmp/etc/apt/sources.list"
  mv "$pristine.tmp" "$pristine"
fi
missing=()
for p in "${fixture_pkgs[@]}"; do
  chroot "$pristine" dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed \
    || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  cp /etc/resolv.conf "$pristine/etc/resolv.conf"
  # Nothing may start inside the chroot: the container boots them later.
  printf '#!/bin/sh\nexit 101\n' >"$pristine/usr/sbin/policy-rc.d"
  chmod 755 "$pristine/usr/sbin/policy-rc.d"
  chroot "$pristine" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  chroot "$pristine" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >"$root.apt.log"
  chroot "$pristine" apt-get clean
  rm -f "$pristine/usr/sbin/policy-rc.d"
fi
rm -rf --one-file-system "$root"
cp -a "$pristine" "$root"
