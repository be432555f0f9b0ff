#!/usr/bin/env bash
# Checks that the package and the tarball carry the same binary and bill of
# materials; publishes them in a signed apt repository (scripts/apt-repo.sh,
# with a throwaway key), whose signed sums of the release files hold and
# give away a changed file; then runs the installed check of the package,
# then of the tarball, on every release given, the releases side by side: a
# check spends most of its time waiting for the agent's writes, and each
# boots its own container. Beside the tarball's check, once the package's
# check has made the release's root, the released binary runs the
# end-to-end golden test chrooted into that root (tests/e2e/test_golden.py
# --root), and a player takes the agent from the repository
# (test-repo.sh), NEXT_DEB as the newer release. Each release's output goes
# to LOGS/<release>.log (TEST_DEB_LOGS, default build/test-deb) and is
# printed once all are done, with its time.
# Usage: test-releases.sh DEB TARBALL NEXT_DEB DIST...   (needs root)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
checkout=$(cd "$here/../.." && pwd)
deb=$(realpath "$1") tarball=$(realpath "$2") next_deb=$(realpath "$3")
shift 3
logs=$(realpath -m "${TEST_DEB_LOGS:-build/test-deb}")
rm -rf "$logs" && mkdir -p "$logs"

# One binary in both forms, byte for byte.
version=$(cd "$here/../.." && dpkg-parsechangelog -S Version)
binary=$logs/dmp-agent
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/sbin/dmp-agent >"$binary"
tar -xzOf "$tarball" "dmp-agent-$version/dmp-agent" | cmp - "$binary" \
  || { echo "FAIL: the tarball's dmp-agent differs from the package's" >&2; exit 1; }
echo "ok: the package and the tarball carry the same dmp-agent ($(sha256sum <"$binary" | cut -c1-16))"
chmod 0755 "$binary"
bom=$logs/dmp-agent.cdx.json
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/doc/dmp-agent/dmp-agent.cdx.json >"$bom"
tar -xzOf "$tarball" "dmp-agent-$version/dmp-agent.cdx.json" | cmp - "$bom" \
  || { echo "FAIL: the tarball's bill of materials differs from the package's" >&2; exit 1; }
"$checkout/scripts/embedded-notices.sh" --cyclonedx | cmp - "$bom" \
  || { echo "FAIL: the package's bill of materials is not what scripts/embedded-notices.sh makes" >&2; exit 1; }
echo "ok: the package and the tarball carry the same bill of materials, that of docs/EMBEDDED.md"

# The repository of this version, and its release files with their sums
# signed by its key; a key of another, for the repository checks. The
# GnuPG agents end before the homes are copied.
repo=$logs/repo
key=$("$checkout/scripts/apt-repo.sh" test-key "$logs/repo-key")
"$checkout/scripts/apt-repo.sh" test-key "$logs/other-key" >/dev/null
apt_repo() { GNUPGHOME=$logs/repo-key REPO_KEY=$key "$checkout/scripts/apt-repo.sh" "$@" >>"$logs/repo.log"; }
apt_repo publish "$repo" "$deb" "$(dirname "$deb")/dmp-agent-push_${version}_all.deb" "$tarball"
apt_repo promote "$repo"
for home in repo-key other-key; do gpgconf --homedir "$logs/$home" --kill gpg-agent; done
release=$repo/public/releases/$version
keyring=$repo/public/dmp-agent-archive-keyring.gpg
"$checkout/scripts/apt-repo.sh" verify "$release" "$keyring"
# tampered FILE: a copy of the release files with FILE changed by one byte,
# which the check must refuse.
tampered() {
  rm -rf "$logs/tampered" && cp -a "$release" "$logs/tampered"
  printf 'x' | dd of="$logs/tampered/$1" bs=1 seek=100 conv=notrunc status=none
  ! "$checkout/scripts/apt-repo.sh" verify "$logs/tampered" "$keyring" 2>&1
}
tampered "$(basename "$tarball")" | grep -q 'FAILED' || { echo "FAIL: a changed tarball passed its sums" >&2; exit 1; }
tampered SHA256SUMS | grep -q 'no good signature' || { echo "FAIL: changed sums passed their signature" >&2; exit 1; }
echo "ok: the release files' SHA256SUMS, signed by the repository's key, hold; a changed file or sum is refused"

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
    "$here/test-repo.sh" "$dist" "$repo" "$logs/repo-key" "$logs/other-key" "$next_deb" \
      >"$logs/$dist-repo.log" 2>&1 &
    repo_job=$!
    status=0
    "$here/test-deb.sh" "$dist" "$tarball" || status=$?
    wait "$golden_job" || status=1
    wait "$repo_job" || status=1
    cat "$logs/$dist-golden.log" "$logs/$dist-repo.log"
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
