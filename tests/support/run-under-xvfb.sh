#!/bin/sh
# Runs one GUI test binary on its own virtual X server.
command -v xvfb-run >/dev/null 2>&1 || { echo "xvfb-run missing" >&2; exit 77; }
NO_AT_BRIDGE=1 GDK_BACKEND=x11 exec xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "$@"
