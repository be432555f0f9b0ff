#!/usr/bin/env bash
# Runs the installed check of the package, then of the tarball, on every
# release given, the releases side by side: a check spends most of its time
# waiting for the agent's writes, and each boots its own container. Each
# release's output goes to LOGS/<release>.log (TEST_DEB_LOGS, default
# build/test-deb) and is printed once all are done, with its time.
# Usage: test-releases.sh DEB TARBALL DIST...   (needs root)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
deb=$(realpath "$1") tarball=$(realpath "$2")
shift 2
logs=${TEST_DEB_LOGS:-build/test-deb}
mkdir -p "$logs"

# Each release in a process group of its own, so that an interrupt stops its
# checks, whose exit stops their containers.
set -m
declare -A job
for dist in "$@"; do
  (
    "$here/test-deb.sh" "$dist" "$deb" && "$here/test-deb.sh" "$dist" "$tarball"
    status=$?
    echo "$dist: $SECONDS s"
    exit $status
  ) >"$logs/$dist.log" 2>&1 &
  job[$dist]=$!
done
stop_all() {
  local pid
  for pid in "${job[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
}
trap stop_all INT TERM

failed=()
for dist in "$@"; do
  wait "${job[$dist]}" || failed+=("$dist")
  echo "=== $dist ($logs/$dist.log)"
  cat "$logs/$dist.log"
done
[ ${#failed[@]} -eq 0 ] || { echo "FAIL: the installed check on ${failed[*]}" >&2; exit 1; }
echo "PASS: ${*}"
