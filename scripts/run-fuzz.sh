#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a set time, one at a time, each
# on a working copy of its seed corpus (the checked-in seeds stay as they
# are), and prints the executions and crashes of each. A crash, leak or
# timeout leaves its input in BUILD/crashes/TARGET; copy it into
# tests/fuzz/corpus/TARGET once mended. Usage: run-fuzz.sh BUILD SECONDS
set -uo pipefail

build=$1
seconds=$2
seeds=tests/fuzz/corpus
failed=0
printf '%-14s %12s %8s\n' target executions crashes
for seed in "$seeds"/*/; do
  target=$(basename "$seed")
  binary=$build/tests/fuzz/fuzz_$target
  work=$build/corpus/$target
  crashes=$build/crashes/$target
  log=$build/logs/$target.log
  mkdir -p "$work" "$crashes" "$(dirname "$log")"
  rm -f "$crashes"/*
  # Close the target's standard error: the monitors' own messages would
  # drown libFuzzer's, which it keeps on a descriptor of its own.
  "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -close_fd_mask=2 -artifact_prefix="$crashes/" "$work" "$seed" >"$log" 2>&1
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  found=$(find "$crashes" -type f | wc -l)
  printf '%-14s %12s %8s\n' "$target" "${runs:-?}" "$found"
  if [ "$found" -ne 0 ] || [ -z "$runs" ]; then
    failed=1
    tail -n 30 "$log"
  fi
done
exit $failed
