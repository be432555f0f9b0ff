#!/usr/bin/env bash
# What a release of the static binary owes the libraries it links in. The
# libraries, their packages and licences are those of the table in
# docs/EMBEDDED.md, read from there so that the list is kept in one place;
# their versions are this machine's.
# Usage: embedded-notices.sh               the notices to ship beside the
#          binary: each source package with its version and copyright
#          file, then the LGPL 2.1 (glibc's licence)
#        embedded-notices.sh --built-using the Debian Built-Using field
#        embedded-notices.sh --cyclonedx   the bill of materials of the
#          binary in CycloneDX 1.5 JSON: each source package with its
#          version and licence, for the version in debian/changelog and
#          dated as its entry
set -euo pipefail
cd "$(dirname "$0")/.."

# A row of the table: | Library | `pkg`, `pkg` (`source`) | Licence | `SPDX` | owed |
rows=$(awk -F'|' '$3 ~ /`/ && $5 ~ /`/ {print $2 "|" $3 "|" $5}' docs/EMBEDDED.md)
[ -n "$rows" ] || { echo "no libraries in the table of docs/EMBEDDED.md" >&2; exit 1; }

declare -A from version licence libraries
sources=()
while IFS='|' read -r library packages spdx; do
  library=$(xargs <<<"$library")
  spdx=$(tr -d '`' <<<"$spdx" | xargs)
  packages=$(sed 's/ (`[^`]*`)[[:space:]]*$//' <<<"$packages" | tr ',' '\n' | tr -d '` ' | grep .)
  for package in $packages; do
    read -r source source_version < <(dpkg-query -W -f='${source:Package} ${source:Version}\n' "$package")
    if [ -n "${from[$source]:-}" ]; then
      [ "${licence[$source]}" = "$spdx" ] \
        || { echo "docs/EMBEDDED.md gives $source two licences: ${licence[$source]}, $spdx" >&2; exit 1; }
      [[ ", ${libraries[$source]}, " == *", $library, "* ]] || libraries[$source]+=", $library"
      from[$source]+=" $package"
      continue
    fi
    from[$source]=$package version[$source]=$source_version licence[$source]=$spdx libraries[$source]=$library
    sources+=("$source")
  done
done <<<"$rows"

# purl SOURCE: the package URL of a Debian source package of this release.
purl() {
  local release
  release=$(. /etc/os-release && echo "$ID-$VERSION_ID")
  printf 'pkg:deb/%s/%s@%s?arch=source&distro=%s' "${release%-*}" "$1" "${version[$1]//+/%2B}" "$release"
}
# licences SPDX: a CycloneDX license list; a single identifier is checked
# against SPDX's list by the format's schema, an expression only by form.
licences() {
  case $1 in
    *' '*) printf '[{"expression": "%s"}]' "$1" ;;
    *) printf '[{"license": {"id": "%s"}}]' "$1" ;;
  esac
}

cyclonedx() {
  local agent_version timestamp serial source refs='' components='' package properties
  agent_version=$(dpkg-parsechangelog -S Version)
  timestamp=$(date -u -d "@$(dpkg-parsechangelog -S Timestamp)" +%Y-%m-%dT%H:%M:%SZ)
  for source in "${sources[@]}"; do
    properties=''
    for package in ${from[$source]}; do
      properties+=$(printf '%s\n        {"name": "debian:package", "value": "%s"}' "${properties:+,}" "$package")
    done
    components+=$(printf '%s
    {
      "type": "library",
      "bom-ref": "%s",
      "publisher": "Debian",
      "name": "%s",
      "version": "%s",
      "description": "%s",
      "licenses": %s,
      "purl": "%s",
      "properties": [%s
      ]
    }' "${components:+,}" "$(purl "$source")" "$source" "${version[$source]}" "${libraries[$source]}" \
      "$(licences "${licence[$source]}")" "$(purl "$source")" "$properties")
    refs+="${refs:+, }\"$(purl "$source")\""
  done
  # The same inputs give the same document: the serial number is derived
  # from them (a name-based UUID).
  serial=$(printf '%s\n' "$agent_version" "$components" | sha1sum | cut -c1-32)
  serial=${serial:0:8}-${serial:8:4}-5${serial:13:3}-$(printf '%x' $(((0x${serial:16:1} & 3) | 8)))${serial:17:3}-${serial:20:12}
  cat <<EOF
{
  "\$schema": "http://cyclonedx.org/schema/bom-1.5.schema.json",
  "bomFormat": "CycloneDX",
  "specVersion": "1.5",
  "serialNumber": "urn:uuid:$serial",
  "version": 1,
  "metadata": {
    "timestamp": "$timestamp",
    "component": {
      "type": "application",
      "bom-ref": "dmp-agent",
      "name": "dmp-agent",
      "version": "$agent_version",
      "description": "the statically linked dmp-agent binary of the package and the release tarball"
    }
  },
  "components": [$components
  ],
  "dependencies": [
    {"ref": "dmp-agent", "dependsOn": [$refs]}
  ]
}
EOF
}

case ${1:-} in
  --built-using)
    field=$(for source in "${sources[@]}"; do printf ', %s (= %s)' "$source" "${version[$source]}"; done)
    echo "${field#, }"
    ;;
  --cyclonedx) cyclonedx ;;
  '')
    echo "The dmp-agent binary links in the libraries of these Debian source"
    echo "packages; EMBEDDED.md says what each licence asks of a release."
    for source in "${sources[@]}"; do
      first=${from[$source]%% *}
      printf '\n==== %s %s, from %s\n\n' "$source" "${version[$source]}" "$first"
      cat "/usr/share/doc/$first/copyright"
    done
    printf '\n==== The GNU Lesser General Public License, version 2.1 (glibc)\n\n'
    cat /usr/share/common-licenses/LGPL-2.1
    ;;
  *) echo "usage: $0 [--built-using|--cyclonedx]" >&2; exit 2 ;;
esac
