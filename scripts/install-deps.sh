#!/usr/bin/env bash
# Installs the Debian 12 packages of one or more groups:
#   core     building the program, its tests and benchmarks (plain `make`)
#   demo     core, and what `make demo` / `make demo-usb` need to run
#   test     core, and what running the tests needs (window tests under
#            Xvfb, logind mock, umockdev)
#   fuzz     core, and clang with libFuzzer (make fuzz-build, fuzz-smoke)
#   windows  core, and the MinGW-w64 cross compilers, Wine and NSIS
#            (make windows, test-windows, windows-installer)
#   package  core, and the Debian packaging tools (make package, test-package)
#   all      every group
# Without a group: what `make test` needs (core, test, fuzz).
# Idempotent: packages already present are left alone, and nothing runs when
# none is missing.
# Usage: scripts/install-deps.sh [core|demo|test|fuzz|windows|package|all]...
set -euo pipefail

core=(
  build-essential cmake pkg-config git ccache
  libwxgtk3.2-dev wx-common
  libusb-1.0-0-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev
  # umockdev's library: lumo-virtual and the libusb backend's tests are
  # built only where it is present.
  libumockdev-dev
)
demo=(umockdev)
test=(
  xvfb xauth fonts-dejavu-core imagemagick x11-apps xdotool
  dbus python3-dbusmock
  umockdev
)
fuzz=(clang libclang-rt-14-dev)
# Windows cross-build (scripts/windows-deps.sh, make windows / test-windows /
# windows-installer): the compilers, the sources of googletest, dpkg-source
# for the Windows libraries' sources, Wine to run the tests (on Xvfb), NSIS
# for the installer.
windows=(
  xvfb xauth
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-x86-64-dev mingw-w64-tools libz-mingw-w64-dev
  googletest dpkg-dev wine wine64 nsis
  # the Windows driver package: its catalog signed (osslsigncode) and checked (openssl)
  osslsigncode openssl
)
package=(debhelper help2man lintian desktop-file-utils appstream file dpkg-dev)

groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(test fuzz)

packages=("${core[@]}")
for group in "${groups[@]}"; do
  case "$group" in
    core) ;;
    demo) packages+=("${demo[@]}") ;;
    test) packages+=("${test[@]}") ;;
    fuzz) packages+=("${fuzz[@]}") ;;
    windows) packages+=("${windows[@]}") ;;
    package) packages+=("${package[@]}") ;;
    all) packages+=("${demo[@]}" "${test[@]}" "${fuzz[@]}" "${windows[@]}" "${package[@]}") ;;
    *)
      echo "install-deps: unknown group '$group' (core, demo, test, fuzz, windows, package, all)" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    case " ${missing[*]} " in *" $p "*) ;; *) missing+=("$p") ;; esac
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

# As root apt-get runs directly (a fresh container often has no sudo); any
# other user needs sudo.
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps: missing packages: ${missing[*]}" >&2
    echo "install-deps: run this script as root, or install sudo, or install them with:" >&2
    echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  SUDO="sudo"
fi
echo "Installing: ${missing[*]}"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
