#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a short while (a smoke run, not a
# campaign). A crash, leak or sanitizer report fails the run.
set -euo pipefail
dir=${1:-build-fuzz}
seconds=${FUZZ_SECONDS:-10}
found=0
for f in "$dir"/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  found=1
  name=$(basename "$f")
  echo "fuzz: $name (${seconds}s)"
  corpus=$(mktemp -d)
  # Seeds, when the target has any, start the run from valid inputs.
  for seeds in "fuzz/corpus/$name" "$dir/fuzz/corpus/$name"; do
    if [ -d "$seeds" ]; then cp -r "$seeds/." "$corpus/"; fi
  done
  if ! "$f" -max_total_time="$seconds" -print_final_stats=0 "$corpus" >"$corpus.log" 2>&1; then
    tail -40 "$corpus.log"
    echo "fuzz: $name FAILED" >&2
    exit 1
  fi
  rm -rf "$corpus" "$corpus.log"
done
[ "$found" = 1 ] || echo "fuzz: no targets built"
