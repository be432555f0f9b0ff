#!/usr/bin/env bash
# Makes a root for the static agent's end-to-end run, which sees it read-only:
#   bare      only the mount points of the fixtures, /proc, /dev and the
#             agent's directory (/mnt): no libc, no /usr/lib, no /etc
#   bullseye  a minimal Debian 11 (glibc 2.31), from the machine's Debian
#             mirror; made once and kept, as it is never changed
# Usage: make-root.sh bare|bullseye DIR
set -euo pipefail
kind=$1
root=$2

case "$kind" in
  bare)
    rm -rf --one-file-system "$root"
    mkdir -p "$root"/{opt,home,tmp,proc,dev,mnt}
    ;;
  bullseye)
    if [ ! -e "$root/etc/debian_version" ]; then
      mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
      rm -rf --one-file-system "$root.tmp"
      debootstrap --variant=minbase bullseye "$root.tmp" "$mirror" >"$root.debootstrap.log" 2>&1 \
        || { tail -20 "$root.debootstrap.log" >&2; exit 1; }
      mv "$root.tmp" "$root"
    fi
    grep -q '^11\.' "$root/etc/debian_version" || { echo "$root is not Debian 11" >&2; exit 1; }
    echo "$root: Debian $(cat "$root/etc/debian_version"), $(ls "$root"/lib/x86_64-linux-gnu/libc-*.so)"
    ;;
  *)
    echo "usage: $0 bare|bullseye DIR" >&2
    exit 2
    ;;
esac
