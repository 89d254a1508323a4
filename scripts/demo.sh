#!/bin/sh
# make demo: the whole update against the emulated Lumo Q7L, with the delays
# of a real instrument (reboots, erasing, writing). On a desktop ($DISPLAY or
# $WAYLAND_DISPLAY set) it opens the window: click Update, then Done. Without
# a display it runs the same update from the terminal.
# Usage: scripts/demo.sh <build directory>
set -eu

build="${1:-build}"
program="$build/src/app/lumo-update"
trace="$build/demo-wire-trace.txt"

if [ ! -x "$program" ]; then
    echo "demo: $program is not built; run 'make' first." >&2
    exit 1
fi

status=0
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    echo "Opening the window with an emulated Lumo Q7L: click Update (about ten seconds), then Done."
    "$program" --emulate=normal --trace "$trace" || status=$?
else
    echo "No display: updating an emulated Lumo Q7L from the terminal (realistic timing, about ten seconds)..."
    "$program" --headless --emulate=normal --trace "$trace" || status=$?
fi
echo "Every frame of the conversation (\"<microseconds> tx|rx <hex>\" per line): $trace"
exit "$status"
