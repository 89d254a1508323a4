#!/usr/bin/env bash
# make windows-installer: <build>/lumo-update-setup-<version>.exe, an NSIS
# installer of the programs that `make windows` built.
#   scripts/windows-installer.sh [build directory, default build-win]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build-win}" && pwd)
version=$(sed -n 's/^project(LumoOSUpdate VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
if [ -z "$version" ]; then
  echo "windows-installer: no version in CMakeLists.txt" >&2
  exit 1
fi
for exe in lumo-update.exe lumo-update.com lumo-image.exe driver/lumo-q7l.inf driver/lumo-q7l.cat; do
  [ -f "$build/windows/$exe" ] || { echo "windows-installer: $build/windows/$exe missing (make windows)" >&2; exit 1; }
done
out="$build/lumo-update-setup-$version.exe"
makensis -V2 -DVERSION="$version" -DEXE="$build/windows/lumo-update.exe" \
  -DCONSOLE_EXE="$build/windows/lumo-update.com" \
  -DIMAGE_TOOL="$build/windows/lumo-image.exe" -DDRIVER_DIR="$build/windows/driver" -DOUTFILE="$out" \
  "$root/packaging/windows/installer.nsi"
echo "Installer: $out"
