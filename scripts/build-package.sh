#!/usr/bin/env bash
# Builds the Debian package: OUT/lumo-update_<version>_<arch>.deb (OUT: the
# first argument, default build). dpkg-buildpackage runs on a copy of the
# source tree under OUT/package/, so the tree itself stays clean.
#
# One version: the CMake project version. debian/changelog is written here
# from it; the program's --version and the AppStream release come from the
# same number at build time.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
out=${1:-build}
jobs=${JOBS:-2}
mkdir -p "$out"
out=$(cd "$out" && pwd)

version=$(sed -nE 's/^project\([A-Za-z0-9_]+ +VERSION +([0-9]+(\.[0-9]+)*)[ )].*/\1/p' CMakeLists.txt)
if [ -z "$version" ]; then
  echo "build-package: no 'project(... VERSION x.y.z' line in CMakeLists.txt" >&2
  exit 1
fi
source_name=$(sed -n 's/^Source: *//p' debian/control)
maintainer=$(sed -n 's/^Maintainer: *//p' debian/control)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)

work=$out/package
tree=$work/$source_name-$version
rm -rf "$work"
mkdir -p "$tree"

# The files of the tree: with git, what it tracks plus new files it does not
# ignore (never a build directory); without git, everything but build output.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do
      [ -e "$f" ] && printf '%s\0' "$f"
    done |
    tar --null -T - -cf - | tar -xf - -C "$tree"
else
  tar --exclude=./build --exclude='./build-*' --exclude=./.git -cf - . | tar -xf - -C "$tree"
fi

# The changelog's date is the last commit's (reproducible), or now outside
# git; dpkg-buildpackage turns it into SOURCE_DATE_EPOCH for the build.
date=$(git log -1 --format=%cD 2>/dev/null || true)
[ -n "$date" ] || date=$(date -R)
cat >"$tree/debian/changelog" <<CHANGELOG
$source_name ($version) unstable; urgency=medium

  * Lumo Q7L OS Update $version.

 -- $maintainer  $date
CHANGELOG

echo "Building $source_name $version for $arch in $work (parallel=$jobs)"
(cd "$tree" && DEB_BUILD_OPTIONS="parallel=$jobs nocheck" dpkg-buildpackage -b -us -uc) \
  >"$work/build.log" 2>&1 || {
  tail -n 60 "$work/build.log" >&2
  echo "build-package: dpkg-buildpackage failed; the whole log is $work/build.log" >&2
  exit 1
}

deb=${source_name}_${version}_${arch}.deb
rm -f "$out"/"${source_name}"_*_"$arch".deb
cp "$work/$deb" "$out/$deb"
echo "$out/$deb"
