#!/usr/bin/env bash
# The static build's link check (scripts/static-link.sh) on small programs:
# it refuses name-service lookups and a dynamic program, and lets through
# dlopen, which the agent links but never calls.
# Usage: link_check_test.sh COMPILER
set -uo pipefail
compiler=$1
check=$(dirname "$0")/../../scripts/static-link.sh
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

failures=0
# case: program text, link flags, expected exit status, text the refusal must name
expect() {
  local name=$1 source=$2 flags=$3 status=$4 named=$5
  printf '%s\n' "$source" >"$dir/$name.c"
  # shellcheck disable=SC2086
  "$check" "$compiler" $flags "$dir/$name.c" -o "$dir/$name" 2>"$dir/$name.err"
  local got=$?
  if [ "$got" -ne "$status" ] || { [ -n "$named" ] && ! grep -q -- "$named" "$dir/$name.err"; }; then
    echo "FAIL $name: exit $got, expected $status naming '$named':" >&2
    cat "$dir/$name.err" >&2
    failures=$((failures + 1))
  elif [ "$status" -ne 0 ] && [ -e "$dir/$name" ]; then
    echo "FAIL $name: the refused program was left behind" >&2
    failures=$((failures + 1))
  fi
}

lookup='#include <netdb.h>
#include <pwd.h>
int main(int argc, char** argv) {
  struct addrinfo* info;
  return (getpwnam(argv[0]) != 0) + getaddrinfo(argv[0], 0, 0, &info);
}'
loader='#include <dlfcn.h>
int main(int argc, char** argv) { return dlopen(argv[0], RTLD_NOW) != 0; }'

expect lookup "$lookup" -static 1 "does not run on every Linux: getaddrinfo getpwnam$"
expect loader "$loader" -static 0 ""
expect dynamic "$loader" "" 1 "a program interpreter a dynamic section"

echo "$((3 - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
