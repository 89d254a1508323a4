#!/bin/sh
# make demo: the whole update against the emulated Lumo Q7L, with the delays
# of a real instrument (reboots, erasing, writing), from the terminal.
# Usage: scripts/demo.sh <build directory>
set -eu

build="${1:-build}"
program="$build/src/app/lumo-update"
trace="$build/demo-wire-trace.txt"

if [ ! -x "$program" ]; then
    echo "demo: $program is not built; run 'make' first." >&2
    exit 1
fi

echo "Updating an emulated Lumo Q7L (realistic timing, about ten seconds)..."
status=0
"$program" --headless --emulate=normal --trace "$trace" || status=$?
echo "Every frame of the conversation: $trace"
exit "$status"
