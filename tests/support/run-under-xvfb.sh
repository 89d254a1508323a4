#!/bin/sh
# Runs one GUI test binary on its own virtual X server.
# Without xvfb-run the test is skipped (77) on a developer's machine; in CI
# (LUMO_CI or CI set, as .ci/run does) a skipped window test would hide a
# missing package, so it fails.
if ! command -v xvfb-run >/dev/null 2>&1; then
  if [ -n "${LUMO_CI:-}" ] || [ -n "${CI:-}" ]; then
    echo "xvfb-run missing: the window tests cannot run (scripts/install-deps.sh installs xvfb)" >&2
    exit 1
  fi
  echo "xvfb-run missing: window test skipped (scripts/install-deps.sh installs xvfb)" >&2
  exit 77
fi
NO_AT_BRIDGE=1 GDK_BACKEND=x11 exec xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "$@"
