#!/usr/bin/env bash
# Builds the Windows libraries of the cross-build once per machine:
# wxWidgets (wxMSW, static), libpng, libjpeg-turbo, expat and GoogleTest,
# compiled with Debian's MinGW-w64 from Debian's own source packages.
#
#   scripts/windows-deps.sh            build what is missing, print the prefix
#   scripts/windows-deps.sh --prefix   print the prefix only (nothing is built)
#
# The sources come through `apt-get source` with a private sources list (the
# machine's apt set-up is left alone); each file is checked against the
# SHA-256 sums of its .dsc before it is unpacked. Nothing lands in the clone:
# the result goes to $LUMO_WINDOWS_CACHE (default
# ${XDG_CACHE_HOME:-$HOME/.cache}/lumo-windows), in a folder named by the
# versions below, so a second run with the same versions returns at once and
# a new version builds beside the old one. zlib is Debian's libz-mingw-w64-dev.
# Needs the packages of scripts/install-deps.sh.
set -euo pipefail

# Debian 12's versions: wxwidgets3.2 is the one libwxgtk3.2-dev is built
# from, so the Linux and Windows programs use the same wx.
WX_VERSION=3.2.2+dfsg-2
PNG_VERSION=1.6.39-2+deb12u5
JPEG_VERSION=1:2.1.5-2
EXPAT_VERSION=2.5.0-1+deb12u2
TRIPLE=x86_64-w64-mingw32

here=$(cd "$(dirname "$0")/.." && pwd)
cache=${LUMO_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lumo-windows}
gtest_version=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null || echo none)
gcc_version=$($TRIPLE-gcc-posix -dumpversion 2>/dev/null || echo none)
key="wx${WX_VERSION}_png${PNG_VERSION}_jpeg${JPEG_VERSION#*:}_expat${EXPAT_VERSION}_gtest${gtest_version}_gcc${gcc_version}"
key=${key//[^A-Za-z0-9._+-]/_}
prefix="$cache/$key"

if [ "${1:-}" = "--prefix" ]; then
  echo "$prefix"
  exit 0
fi
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

for tool in $TRIPLE-gcc-posix $TRIPLE-g++-posix $TRIPLE-windres $TRIPLE-pkg-config \
            apt-get dpkg-source cmake make sha256sum; do
  if ! command -v "$tool" >/dev/null; then
    echo "windows-deps: $tool is missing (run scripts/install-deps.sh)" >&2
    exit 1
  fi
done
if [ ! -f /usr/src/googletest/CMakeLists.txt ]; then
  echo "windows-deps: /usr/src/googletest is missing (Debian package googletest)" >&2
  exit 1
fi

mkdir -p "$cache"
# One build at a time per cache.
exec 9>"$cache/.lock"
if ! flock -n 9; then
  echo "windows-deps: waiting for another build in $cache" >&2
  flock 9
fi
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

# An interrupted run resumes: downloads are checked again and kept, and each
# library that was installed completely (a stamp in $prefix/.steps) is kept.
work="$cache/work-$key"
rm -rf "$work"/build-*
mkdir -p "$prefix/.steps"
mkdir -p "$work/apt/parts" "$work/apt/lists/partial" "$work/apt/cache" "$work/src"
# Nothing is ever written to where the script was started from.
cd "$work"
log() { echo "windows-deps: $*" >&2; }
jobs=${JOBS:-2}
NICE="nice -n 19"

# --- sources --------------------------------------------------------------
# The machine's main archive (first stanza of its sources) as deb-src.
sources=/etc/apt/sources.list.d/debian.sources
if [ ! -f "$sources" ]; then
  log "no $sources to take the archive from"
  exit 1
fi
awk 'BEGIN{RS="";ORS="\n\n"} NR==1' "$sources" \
  | sed 's/^Types: deb$/Types: deb-src/' > "$work/apt/parts/src.sources"
apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/apt/parts"
          -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache")
log "reading the source index"
apt-get "${apt_opts[@]}" -q update >"$work/apt-update.log" 2>&1 \
  || { cat "$work/apt-update.log" >&2; exit 1; }

# verify_dsc DSC: every file the .dsc lists has the SHA-256 sum and size it gives.
verify_dsc() {
  local dsc=$1 dir sum size name n=0
  dir=$(dirname "$dsc")
  while read -r sum size name; do
    [ -n "$name" ] || continue
    if [ ! -f "$dir/$name" ]; then
      log "$name (listed in $(basename "$dsc")) was not downloaded"
      return 1
    fi
    if [ "$(stat -c %s "$dir/$name")" != "$size" ] \
       || [ "$(sha256sum "$dir/$name" | cut -d' ' -f1)" != "$sum" ]; then
      log "$name does not match the checksum in $(basename "$dsc")"
      return 1
    fi
    n=$((n + 1))
  done < <(awk '/^Checksums-Sha256:/{on=1;next} /^[^ ]/{on=0} on{print $1, $2, $3}' "$dsc")
  if [ "$n" -eq 0 ]; then
    log "$(basename "$dsc") lists no SHA-256 checksums"
    return 1
  fi
}

# fetch PACKAGE VERSION → prints the unpacked source folder
fetch() {
  local pkg=$1 version=$2 dsc dir
  dsc="$work/src/${pkg}_${version#*:}.dsc"
  dir="$work/src/$pkg"
  if [ -f "$dsc" ] && verify_dsc "$dsc" 2>/dev/null; then
    rm -rf "$dir"
  else
    rm -f "$work/src/${pkg}_"*
    (cd "$work/src" && apt-get "${apt_opts[@]}" -q source --download-only "$pkg=$version" \
     >"$work/fetch-$pkg.log" 2>&1) || { cat "$work/fetch-$pkg.log" >&2
       log "could not download $pkg $version (a newer Debian version replaced it? update the version in this script)"
       return 1; }
    verify_dsc "$dsc"
  fi
  # The checksums were checked above; dpkg-source applies Debian's patches.
  (cd "$work/src" && dpkg-source --no-check -x "$dsc" "$dir" >"$work/unpack-$pkg.log" 2>&1) \
    || { cat "$work/unpack-$pkg.log" >&2; return 1; }
  echo "$dir"
}

log "downloading and checking the sources"
wx_src=$(fetch wxwidgets3.2 "$WX_VERSION")
png_src=$(fetch libpng1.6 "$PNG_VERSION")
jpeg_src=$(fetch libjpeg-turbo "$JPEG_VERSION")
expat_src=$(fetch expat "$EXPAT_VERSION")
if [ -d "$expat_src/expat" ] && [ -f "$expat_src/expat/CMakeLists.txt" ]; then
  expat_src="$expat_src/expat"
fi

# --- libraries with a CMake build -----------------------------------------
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig:/usr/$TRIPLE/lib/pkgconfig"
done_step() { [ -f "$prefix/.steps/$1" ]; }
cmake_lib() {
  local name=$1 src=$2; shift 2
  if done_step "$name"; then
    log "$name: built before"
    return 0
  fi
  log "building $name"
  $NICE cmake -S "$src" -B "$work/build-$name" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" \
    -DMINGW_EXTRA_ROOTS="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR="$prefix/lib" "$@" >"$work/build-$name.log" 2>&1 \
    && $NICE cmake --build "$work/build-$name" -j"$jobs" >>"$work/build-$name.log" 2>&1 \
    && cmake --install "$work/build-$name" >>"$work/build-$name.log" 2>&1 \
    || { tail -40 "$work/build-$name.log" >&2; log "$name failed (log: $work/build-$name.log)"; exit 1; }
  touch "$prefix/.steps/$name"
}

cmake_lib libpng "$png_src" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
  -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_EXECUTABLES=ON
# wx's configure looks for -lpng.
if [ ! -e "$prefix/lib/libpng.a" ]; then
  cp "$prefix/lib/libpng16.a" "$prefix/lib/libpng.a"
fi
# No SIMD: it needs nasm, and the window decodes a few small pictures.
cmake_lib libjpeg-turbo "$jpeg_src" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
  -DWITH_TURBOJPEG=OFF -DWITH_SIMD=OFF
# Debian's patches to expat test `XML_DTD == 1`, as the autotools build
# defines it; the CMake build's configuration header would leave it empty.
sed -i 's/^#cmakedefine XML_DTD$/#cmakedefine XML_DTD 1/' "$expat_src/expat_config.h.cmake"
cmake_lib expat "$expat_src" -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF \
  -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF
cmake_lib googletest /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON

# --- wxMSW ------------------------------------------------------------------
# What the program uses (frame, panel, static text and bitmap, button, gauge,
# message dialogs, XRC, the in-memory file system, PNG/JPEG/XPM, timers,
# threads) and what those need; the rest is left out, which also shortens the
# build.
wx_disabled=(webview mediactrl propgrid ribbon richtext stc aui grid dataviewctrl
  calendar datepick timepick treelist richtooltip sockets protocols url fs_inet
  webrequest debugreport help mshtmlhelp htmlhelp printarch postscript svg
  mdi docview joystick sound animatectrl fswatcher)
wx_flags=()
for feature in "${wx_disabled[@]}"; do
  wx_flags+=("--disable-$feature")
done
launcher=""
if command -v ccache >/dev/null; then
  launcher="ccache "
fi
if ! done_step wx; then
  log "configuring wxWidgets (wxMSW, static)"
  mkdir -p "$work/build-wx"
  (cd "$work/build-wx" && $NICE "$wx_src/configure" \
    --host=$TRIPLE --build="$(gcc -dumpmachine)" --prefix="$prefix" \
    --with-msw --disable-shared --enable-unicode --disable-tests \
    --with-zlib=sys --with-libpng=sys --with-expat=sys --with-libjpeg=sys --with-regex=builtin \
    --without-libtiff --without-liblzma --without-opengl "${wx_flags[@]}" \
    CC="${launcher}$TRIPLE-gcc-posix" CXX="${launcher}$TRIPLE-g++-posix" \
    CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib" >"$work/build-wx.log" 2>&1) \
    || { tail -40 "$work/build-wx.log" >&2; log "wx configure failed (log: $work/build-wx.log)"; exit 1; }
  log "building wxWidgets (20-30 minutes on two cores)"
  (cd "$work/build-wx" && $NICE make -j"$jobs" >>"$work/build-wx.log" 2>&1 && make install >>"$work/build-wx.log" 2>&1) \
    || { tail -40 "$work/build-wx.log" >&2; log "wx build failed (log: $work/build-wx.log)"; exit 1; }
  touch "$prefix/.steps/wx"
fi

# Debian's wx source holds no copies of these libraries; make sure the
# configure took the ones built above.
if "$prefix/bin/wx-config" --libs all | grep -Eq 'wx(png|jpeg|expat|zlib|tiff)'; then
  log "wx was built with bundled image or XML libraries instead of the ones above"
  exit 1
fi

# The build folders are not needed again (about 150 MB).
rm -rf "$work"
touch "$prefix/.complete"
log "done"
echo "$prefix"
