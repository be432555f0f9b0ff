#!/usr/bin/env bash
# Checks that the package and the tarball carry the same binary, then runs
# the installed check of the package, then of the tarball, on every release
# given, the releases side by side: a check spends most of its time waiting
# for the agent's writes, and each boots its own container. Beside the
# tarball's check, once the package's check has made the release's root,
# the released binary runs the end-to-end golden test chrooted into that
# root (tests/e2e/test_golden.py --root). Each release's output goes to
# LOGS/<release>.log (TEST_DEB_LOGS, default build/test-deb) and is printed
# once all are done, with its time.
# Usage: test-releases.sh DEB TARBALL DIST...   (needs root)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
deb=$(realpath "$1") tarball=$(realpath "$2")
shift 2
logs=$(realpath -m "${TEST_DEB_LOGS:-build/test-deb}")
mkdir -p "$logs"

# One binary in both forms, byte for byte.
version=$(cd "$here/../.." && dpkg-parsechangelog -S Version)
binary=$logs/dmp-agent
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/sbin/dmp-agent >"$binary"
tar -xzOf "$tarball" "dmp-agent-$version/dmp-agent" | cmp - "$binary" \
  || { echo "FAIL: the tarball's dmp-agent differs from the package's" >&2; exit 1; }
echo "ok: the package and the tarball carry the same dmp-agent ($(sha256sum <"$binary" | cut -c1-16))"
chmod 0755 "$binary"

# golden DIST: the released binary in the release's root, which
# tests/deb/make-root.sh made and no check changes any more.
golden() {
  local root=${DEB_TEST_ROOT:-/tmp/dmp-deb-root}-$1.pristine
  (cd "$here/../e2e" && /usr/bin/python3 test_golden.py --agent "$binary" --root "$root") \
    && echo "ok ($1): the released binary's golden run chrooted into $root"
}

# Each release in a process group of its own, so that an interrupt stops its
# checks, whose exit stops their containers.
set -m
declare -A job
for dist in "$@"; do
  (
    "$here/test-deb.sh" "$dist" "$deb" || exit
    golden "$dist" >"$logs/$dist-golden.log" 2>&1 &
    golden_job=$!
    status=0
    "$here/test-deb.sh" "$dist" "$tarball" || status=$?
    wait "$golden_job" || status=1
    cat "$logs/$dist-golden.log"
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
