#!/bin/sh
# Takes the window's screenshots for the documentation: the window waiting
# for an instrument, with an instrument connected, in the middle of an update
# and done, against the emulated instrument, on a virtual X server (Xvfb) of
# its own so that the pictures do not depend on the desktop.
# Usage: scripts/screenshots.sh [build directory] [output directory]
#   defaults: build, docs
set -eu

build="${1:-build}"
out="${2:-docs}"
tool="$build/tests/gui/window_screenshots"

cmake --build "$build" -j2 --target window_screenshots >/dev/null
mkdir -p "$out"
command -v xvfb-run >/dev/null 2>&1 || { echo "screenshots: xvfb-run is missing (scripts/install-deps.sh)" >&2; exit 1; }
NO_AT_BRIDGE=1 GDK_BACKEND=x11 xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "$tool" "$out"
