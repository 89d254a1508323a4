#!/usr/bin/env bash
# make windows: lumo-update.exe, lumo-update.com and lumo-image.exe for
# 64-bit Windows, cross-built with MinGW-w64, linked statically, in
# <build>/windows/.
#
# lumo-update.exe is a GUI-subsystem program: started from the Start menu it
# opens no console, but typed into cmd.exe its terminal run (--headless,
# --list, --help) would print nothing, and cmd would not wait for it.
# lumo-update.com is the same program marked as a console program; cmd.exe
# and PowerShell find .com before .exe, so `lumo-update --headless` in a
# terminal prints its progress and returns its exit code.
#
# Beside them, driver/: the instrument's driver package (WinUSB bound to the
# instrument; scripts/windows-driver-package.py), its catalog signed when
# LUMO_DRIVER_CERT and LUMO_DRIVER_KEY name a certificate and key.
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
x86_64-w64-mingw32-objcopy --subsystem console "$build/windows/lumo-update.exe" "$build/windows/lumo-update.com"
"$root/scripts/check-windows-dlls.sh" "$build/windows/lumo-update.exe" "$build/windows/lumo-update.com" \
  "$build/windows/lumo-image.exe"
# What each program is to Windows: the window's program opens no console;
# the terminal programs run in the console they are started from.
subsystem() {
  x86_64-w64-mingw32-objdump -p "$1" | awk '$1 == "Subsystem" {print $3, $4}'
}
for expected in "lumo-update.exe:(Windows GUI)" "lumo-update.com:(Windows CUI)" "lumo-image.exe:(Windows CUI)"; do
  program=${expected%%:*}
  actual=$(subsystem "$build/windows/$program")
  if [ "$actual" != "${expected#*:}" ]; then
    echo "windows-build: $program is a ${actual:-program of no known} subsystem program, expected ${expected#*:}" >&2
    exit 1
  fi
done
"$root/scripts/windows-driver-package.py" "$build/windows/driver"
echo "Windows programs: $build/windows/"
