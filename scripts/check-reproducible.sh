#!/usr/bin/env bash
# Builds the Debian packages and the release tarball a second time and
# requires the same bytes as the first build's: in another directory (a
# path of another length), with a clock (faketime) more than a year ahead,
# another time zone, locale and umask. Every date in them comes from
# debian/changelog (SOURCE_DATE_EPOCH, which dpkg-buildpackage sets from
# it). On a difference diffoscope writes its report beside the second build
# and the check fails.
# Usage: check-reproducible.sh DEB_DIR TARBALL   (make deb's and make tarball's)
set -euo pipefail
first=$(realpath "$1") first_tarball=$(realpath "$2")
cd "$(dirname "$0")/.."
version=$(dpkg-parsechangelog -S Version)
second=$(realpath -m build/reproducible/built-again-elsewhere)
rm -rf build/reproducible && mkdir -p "$second"

shift_clock=+400d
(
  umask 0002
  export TZ=Pacific/Chatham LC_ALL=C.UTF-8 LANG=C.UTF-8
  faketime -f "$shift_clock" scripts/build-deb.sh "$second/deb"
  faketime -f "$shift_clock" scripts/build-tarball.sh "$second/deb/dmp-agent_${version}_amd64.deb" "$second"
) >"$second.log" 2>&1 || { tail -30 "$second.log" >&2; exit 1; }

status=0
for file in dmp-agent_${version}_amd64.deb dmp-agent-push_${version}_all.deb dmp-agent-dbgsym_${version}_amd64.deb \
  "$(basename "$first_tarball")"; do
  case $file in
    *.tar.gz) a=$first_tarball b=$second/$file ;;
    *) a=$first/$file b=$second/deb/$file ;;
  esac
  if cmp -s "$a" "$b"; then
    echo "same bytes: $file ($(sha256sum <"$a" | cut -c1-16))"
  else
    report=build/reproducible/$file.diffoscope.txt
    diffoscope --text "$report" "$a" "$b" >/dev/null || true
    echo "DIFFERENT: $file; diffoscope's report: $report" >&2
    head -40 "$report" >&2
    status=1
  fi
done
[ $status = 0 ] && echo "reproducible: built again in $second, the clock $shift_clock, TZ, locale and umask changed"
exit $status
