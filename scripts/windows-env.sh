# Sourced by the Windows build and test scripts: the library prefix of
# scripts/windows-deps.sh (built when missing) and a Wine of our own.
#   LUMO_WINDOWS_CACHE   where the libraries and the Wine prefix live
#   WINEPREFIX           Wine's folder (default: in the cache, made on first use)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${LUMO_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lumo-windows}
LUMO_WINDOWS_PREFIX=$("$root/scripts/windows-deps.sh")
export WINEPREFIX=${WINEPREFIX:-$cache/wine}
# No debug chatter; no offer to install Mono or Gecko into a new prefix.
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

# nlohmann-json is header-only and the same for Windows, but its CMake
# package lives under /usr, outside the cross-build's find roots (and /usr's
# include folder must stay out of a Windows compile): a root of its own holds
# a copy of its headers and package files.
json_version=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)
json_root="$cache/nlohmann-json-${json_version//[^A-Za-z0-9._+-]/_}"
if [ ! -f "$json_root/.complete" ]; then
  rm -rf "$json_root"
  mkdir -p "$json_root/include" "$json_root/share/cmake"
  cp -r /usr/include/nlohmann "$json_root/include/"
  cp -r /usr/share/cmake/nlohmann_json "$json_root/share/cmake/"
  touch "$json_root/.complete"
fi

# windows_configure BUILD_DIR [cmake options...]
windows_configure() {
  local build=$1; shift
  # The compiler cache, when there is one, is set up by CMakeLists.txt.
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DMINGW_EXTRA_ROOTS="$LUMO_WINDOWS_PREFIX;$json_root" \
    -DwxWidgets_CONFIG_EXECUTABLE="$LUMO_WINDOWS_PREFIX/bin/wx-config" \
    -DCMAKE_EXE_LINKER_FLAGS="-static -L$LUMO_WINDOWS_PREFIX/lib" \
    -DLUMO_BUILD_BENCH=OFF "$@" >"$build/configure.log" 2>&1 \
    || { tail -30 "$build/configure.log" >&2; return 1; }
}
