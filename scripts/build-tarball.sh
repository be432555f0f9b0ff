#!/usr/bin/env bash
# Builds the release tarball for systemd distributions without the Debian
# package: OUT/dmp-agent-<version>-linux-amd64.tar.gz, holding the directory
# dmp-agent-<version> with the package's binary, the service unit, the man
# page, install.sh and uninstall.sh, the notices of the libraries linked in
# and its bill of materials (EMBEDDED.md, NOTICES, dmp-agent.cdx.json), and
# the push's unit and configuration. The version
# is the one in debian/changelog; the archive is the same for the same inputs.
# Usage: build-tarball.sh DEB [OUT]   (DEB: dmp-agent_<version>_amd64.deb)
set -euo pipefail
deb=$(realpath "$1")
cd "$(dirname "$0")/.."
out=$(realpath -m "${2:-build}")
# The modes of the files written below do not follow the caller's umask.
umask 0022

version=$(dpkg-parsechangelog -S Version)
name=dmp-agent-$version
stage=$out/tarball-stage
rm -rf "$stage" && mkdir -p "$stage/$name"
dir=$stage/$name

# One binary for both forms: the package's, compiled once by its Debian
# build with the hardening flags and stripped there.
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/sbin/dmp-agent >"$dir/dmp-agent"
chmod 0755 "$dir/dmp-agent"
# A binary that asks for a dynamic loader would run only where the
# libraries it was linked with happen to be installed.
if readelf -l "$dir/dmp-agent" | grep -q INTERP; then
  echo "$deb: its dmp-agent is not statically linked" >&2; exit 1
fi
# The package's unit, for the binary where install.sh puts it.
sed 's|^ExecStart=/usr/sbin/dmp-agent$|ExecStart=/usr/local/sbin/dmp-agent|' \
  debian/dmp-agent.service >"$dir/dmp-agent.service"
grep -qx 'ExecStart=/usr/local/sbin/dmp-agent' "$dir/dmp-agent.service" \
  || { echo "debian/dmp-agent.service: no ExecStart=/usr/sbin/dmp-agent to move" >&2; exit 1; }
install -m 0644 docs/dmp-agent.8 docs/EMBEDDED.md "$dir/"
scripts/embedded-notices.sh >"$dir/NOTICES"
scripts/embedded-notices.sh --cyclonedx >"$dir/dmp-agent.cdx.json"
install -m 0755 tarball/install.sh tarball/uninstall.sh "$dir/"
# What install.sh --push installs: the dmp-agent-push package's files.
install -m 0644 debian/dmp-agent-push.service debian/push/push.conf debian/push/push-scrape.yml "$dir/"

# Reproducible: fixed order, owner and times (the changelog's date), the
# times given to tar rather than read back from the files.
mtime=$(dpkg-parsechangelog -S Timestamp)
tarball=$out/$name-linux-amd64.tar.gz
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$mtime" -C "$stage" -cf - "$name" \
  | gzip -n -9 >"$tarball"
rm -rf "$stage"
echo "$tarball ($(stat -c %s "$tarball") bytes)"
