#!/usr/bin/env bash
# What a release of the static binary owes the libraries it links in. The
# packages are those of the table in docs/EMBEDDED.md, read from there so
# that the list is kept in one place; their versions are this machine's.
# Usage: embedded-notices.sh               the notices to ship beside the
#          binary: each source package with its version and copyright
#          file, then the LGPL 2.1 (glibc's licence)
#        embedded-notices.sh --built-using the Debian Built-Using field
set -euo pipefail
cd "$(dirname "$0")/.."

# A row's second column: `libxcb1-dev`, `libxcb-randr0-dev` (`libxcb`).
mapfile -t packages < <(sed -n 's/^| [^|]* | \(`[^|]*\) |.*/\1/p' docs/EMBEDDED.md \
  | sed 's/ (`[^`]*`)[[:space:]]*$//' | tr ',' '\n' | tr -d '` ' | grep .)
[ ${#packages[@]} -gt 0 ] || { echo "no packages in the table of docs/EMBEDDED.md" >&2; exit 1; }

declare -A from version
sources=()
for package in "${packages[@]}"; do
  read -r source source_version < <(dpkg-query -W -f='${source:Package} ${source:Version}\n' "$package")
  [ -n "${from[$source]:-}" ] && continue
  from[$source]=$package version[$source]=$source_version
  sources+=("$source")
done

if [ "${1:-}" = --built-using ]; then
  field=$(for source in "${sources[@]}"; do printf ', %s (= %s)' "$source" "${version[$source]}"; done)
  echo "${field#, }"
  exit 0
fi
echo "The dmp-agent binary links in the libraries of these Debian source"
echo "packages; EMBEDDED.md says what each licence asks of a release."
for source in "${sources[@]}"; do
  printf '\n==== %s %s, from %s\n\n' "$source" "${version[$source]}" "${from[$source]}"
  cat "/usr/share/doc/${from[$source]}/copyright"
done
printf '\n==== The GNU Lesser General Public License, version 2.1 (glibc)\n\n'
cat /usr/share/common-licenses/LGPL-2.1
