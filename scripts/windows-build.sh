#!/usr/bin/env bash
# make windows: lumo-update.exe and lumo-image.exe for 64-bit Windows,
# cross-built with MinGW-w64, linked statically, in <build>/windows/.
#   scripts/windows-build.sh [build directory, default build-win]
set -euo pipefail
build=${1:-build-win}
jobs=${JOBS:-2}
source "$(dirname "$0")/windows-env.sh"
mkdir -p "$build"
build=$(cd "$build" && pwd)

windows_configure "$build" -DLUMO_BUILD_TESTS=OFF
nice -n 19 cmake --build "$build" -j"$jobs" --target lumo-update lumo-image
mkdir -p "$build/windows"
cp "$build/src/app/lumo-update.exe" "$build/tools/lumo-image/lumo-image.exe" "$build/windows/"
"$root/scripts/check-windows-dlls.sh" "$build/windows/lumo-update.exe" "$build/windows/lumo-image.exe"
echo "Windows programs: $build/windows/"
