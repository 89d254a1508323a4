#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build (default build-fuzz), one after the
# other. A crash, leak, timeout or sanitizer report fails the run; the input
# that caused it is kept in $FUZZ_FINDINGS (default <build>/fuzz-findings).
#
#   FUZZ_SECONDS=N   stop each target after N seconds (default 10: the smoke run)
#   FUZZ_RUNS=N      stop each target after N executions instead (0: no limit)
#   FUZZ_CORPUS=DIR  keep each target's corpus in DIR/<target> across runs
#                    (default: a temporary corpus per run, seeded from fuzz/corpus)
#   FUZZ_ONLY=NAME   run only this target
# Each target's executions, time, rate and corpus size are printed at its end.
set -euo pipefail
dir=${1:-build-fuzz}
seconds=${FUZZ_SECONDS:-10}
runs=${FUZZ_RUNS:-0}
keep=${FUZZ_CORPUS:-}
findings=${FUZZ_FINDINGS:-$dir/fuzz-findings}
mkdir -p "$findings"
found=0
for f in "$dir"/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  [ -z "${FUZZ_ONLY:-}" ] || [ "$FUZZ_ONLY" = "$name" ] || continue
  found=1
  if [ -n "$keep" ]; then
    corpus="$keep/$name"
    mkdir -p "$corpus"
  else
    corpus=$(mktemp -d)
  fi
  # Seeds, when the target has any, start the run from valid inputs.
  for seeds in "fuzz/corpus/$name" "$dir/fuzz/corpus/$name"; do
    if [ -d "$seeds" ]; then cp -r "$seeds/." "$corpus/"; fi
  done
  limits=(-max_total_time="$seconds")
  if [ "$runs" != 0 ]; then
    limits=(-runs="$runs")
    echo "fuzz: $name ($runs runs)"
  else
    echo "fuzz: $name (${seconds}s)"
  fi
  log=$(mktemp)
  start=$(date +%s)
  if ! "$f" "${limits[@]}" -print_final_stats=1 -artifact_prefix="$findings/$name-" "$corpus" >"$log" 2>&1; then
    tail -40 "$log"
    echo "fuzz: $name FAILED (input kept in $findings)" >&2
    exit 1
  fi
  executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  echo "fuzz: $name done: ${executed:-?} executions in $(( $(date +%s) - start ))s (${rate:-?}/s), corpus $(find "$corpus" -type f | wc -l) inputs"
  rm -f "$log"
  [ -n "$keep" ] || rm -rf "$corpus"
done
if [ "$found" = 0 ]; then
  echo "fuzz: no fuzz target found in $dir/fuzz" >&2
  exit 1
fi
