#!/usr/bin/env bash
# make test-windows: the test suites cross-built for Windows and run under
# Wine, then the terminal program updating an emulated instrument.
#   scripts/test-windows.sh [build directory, default build-win-test]
# One CTest test per test binary (each Wine process costs a start), one
# wineserver kept warm for the whole run, all inside xvfb-run: without an X
# display Wine delivers no WM_TIMER to wx's timer window.
set -euo pipefail
build=${1:-build-win-test}
jobs=${JOBS:-2}
source "$(dirname "$0")/windows-env.sh"
mkdir -p "$build"
build=$(cd "$build" && pwd)

windows_configure "$build" -DLUMO_BUILD_TESTS=ON
nice -n 19 cmake --build "$build" -j"$jobs"
"$root/scripts/check-windows-dlls.sh" "$build/src/app/lumo-update.exe" "$build/tools/lumo-image/lumo-image.exe"

xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" bash -c '
  set -u
  build=$1 jobs=$2
  wineserver -p            # persistent until killed below
  wine cmd /c exit 0       # start it (and make the prefix on first use)
  status=0
  (cd "$build" && ctest --output-on-failure -j"$jobs") || status=1
  echo "lumo-update.exe --headless --emulate=normal,speed=fast:"
  if wine "$build/src/app/lumo-update.exe" --headless --emulate=normal,speed=fast \
       >"$build/headless-update.log" 2>&1; then
    tail -3 "$build/headless-update.log"
    grep -q "Update completed successfully" "$build/headless-update.log" \
      || { echo "the run did not report a completed update" >&2; status=1; }
  else
    cat "$build/headless-update.log" >&2
    echo "lumo-update.exe --headless failed" >&2
    status=1
  fi
  wineserver -k
  exit $status
' bash "$build" "$jobs"
