#!/usr/bin/env bash
# Makes the root that holds nothing for the static agent's end-to-end run,
# which sees it read-only: only the mount points of the fixtures, /proc, /dev
# and the agent's directory (/mnt); no libc, no /usr/lib, no /etc.
# Usage: make-bare-root.sh DIR
set -euo pipefail
root=$1
rm -rf --one-file-system "$root"
mkdir -p "$root"/{opt,home,tmp,proc,dev,mnt}
