#!/bin/sh
# make demo-usb: the demo over the real USB path. lumo-virtual plugs the
# emulated Lumo Q7L (a real instrument's timing) into a virtual USB bus
# (umockdev) and runs the unmodified lumo-update under it, which finds the
# instrument through libusb. On a desktop ($DISPLAY or $WAYLAND_DISPLAY set)
# it opens the window: click Update, then Done; without a display it runs
# the same update from the terminal. Each demo starts with a factory-fresh
# instrument; what it ends with is kept in <build>/demo-usb.state.
# Usage: scripts/demo-usb.sh <build directory>
set -eu

build="${1:-build}"
program="$build/src/app/lumo-update"
virtual="$build/tools/lumo-virtual/lumo-virtual"
state="$build/demo-usb.state"
trace="$build/demo-usb-wire-trace.txt"

if [ ! -x "$program" ]; then
    echo "demo-usb: $program is not built; run 'make' first." >&2
    exit 1
fi
if [ ! -x "$virtual" ]; then
    echo "demo-usb: $virtual is not built (it needs umockdev: scripts/install-deps.sh, then 'make')." >&2
    exit 1
fi

rm -f "$state"
status=0
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    echo "Opening the window with a Lumo Q7L on a virtual USB bus: click Update (about ten seconds), then Done."
    "$virtual" --state "$state" -- "$program" --trace "$trace" || status=$?
else
    echo "No display: updating a Lumo Q7L on a virtual USB bus from the terminal (realistic timing, about ten seconds)..."
    "$virtual" --state "$state" -- "$program" --headless --trace "$trace" || status=$?
fi
echo "Every frame of the conversation: $trace"
echo "The instrument's flash, boot mode and versions afterwards: $state"
echo "  (run again over it: $virtual --state $state -- $program --headless)"
exit "$status"
