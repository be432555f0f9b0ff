#!/usr/bin/env bash
# Builds the Debian packages (dmp-agent and dmp-agent-push) with Debian's own tools and checks it with
# lintian. The version is the one in debian/changelog. dpkg-buildpackage
# writes its results beside the source tree, so the tree is staged in
# OUT/src first and everything lands in OUT (default build/deb). With
# VERSION, the same source is built as a newer version: the copy's
# changelog gets an entry for it, dated a day after the last one, as a
# release's would.
# Usage: build-deb.sh [OUT [VERSION]]
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build/deb}")
next=${2:-}

# Build-Depends must list exactly the packages the static group installs:
# the package carries the static build.
declared=$(sed -n '/^Build-Depends:/,/^[A-Z]/p' debian/control | sed '$d' \
  | sed 's/^Build-Depends://' | tr ',' '\n' | sed 's/(.*)//; s/[[:space:]]//g' \
  | grep -v '^debhelper-compat$' | grep . | sort)
wanted=$(scripts/install-deps.sh static --list | sort)
if [ "$declared" != "$wanted" ]; then
  echo "debian/control Build-Depends differs from the static group of scripts/install-deps.sh:" >&2
  diff <(echo "$wanted") <(echo "$declared") >&2 || true
  exit 1
fi

rm -rf "$out" && mkdir -p "$out/src"
git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$out/src"
if [ -n "$next" ]; then
  changelog=$out/src/debian/changelog
  { printf 'dmp-agent (%s) %s; urgency=medium\n\n  * The same source as %s, released again.\n\n -- %s  %s\n\n' \
      "$next" "$(dpkg-parsechangelog -S Distribution)" "$(dpkg-parsechangelog -S Version)" \
      "$(dpkg-parsechangelog -S Maintainer)" "$(date -u -R -d "@$(($(dpkg-parsechangelog -S Timestamp) + 86400))")"
    cat debian/changelog; } >"$changelog"
fi
version=$(dpkg-parsechangelog -l "$out/src/debian/changelog" -S Version)
(cd "$out/src" && dpkg-buildpackage -b -us -uc -j"${JOBS:-2}" >"$out/build.log" 2>&1) \
  || { tail -40 "$out/build.log" >&2; exit 1; }
lintian --fail-on error,warning,info --display-info \
  "$out"/dmp-agent_"${version}"_amd64.changes
for deb in "$out/dmp-agent_${version}_amd64.deb" "$out/dmp-agent-push_${version}_all.deb"; do
  echo "$deb ($(stat -c %s "$deb") bytes)"
done
