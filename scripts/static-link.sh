#!/usr/bin/env bash
# Runs a link of the static build (the command line follows) and refuses its
# program unless it runs on any x86-64 Linux, whatever libraries that has: no
# dynamic section, no program interpreter, and no glibc function that needs
# glibc's own shared libraries at run time (name-service lookups through NSS,
# dlopen, iconv's modules) unless it is known to be unreachable. The linker
# names each such function it links, from glibc's own marks in libc.a.
# Usage: static-link.sh COMPILER ARGS... -o PROGRAM ARGS...
set -euo pipefail

# Linked, and never called by the agent:
#   dlopen  SQLite's unix file layer loads extensions through it
#           (sqlite3_load_extension), which the agent never calls; Debian's
#           libsqlite3.a is built with extension loading, so it is linked.
allowed=(dlopen)

program=
args=("$@")
for i in "${!args[@]}"; do
  [ "${args[$i]}" = -o ] && program=${args[$((i + 1))]}
done
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$@" 2>"$log" || { cat "$log" >&2; exit 1; }
# Other messages are shown as they are; each run-time warning comes after a
# line that names the function it is in.
awk '/statically linked applications requires at runtime/ {held = ""; next}
     held != "" {print held}
     {held = /: in function `/ ? $0 : ""; if (held == "") print}
     END {if (held != "") print held}' "$log" >&2

faults=()
mapfile -t needing < <(sed -n "s/.*Using '\([^']*\)' in statically linked applications requires at runtime.*/\1/p" "$log" | sort -u)
for name in "${needing[@]}"; do
  [[ " ${allowed[*]} " == *" $name "* ]] || faults+=("$name")
done
if readelf -lW "$program" | grep -q 'INTERP'; then
  faults+=("a program interpreter")
fi
if ! readelf -dW "$program" | grep -q 'There is no dynamic section'; then
  faults+=("a dynamic section")
fi
if [ ${#faults[@]} -gt 0 ]; then
  rm -f "$program"
  echo "$program does not run on every Linux: ${faults[*]}" >&2
  exit 1
fi
