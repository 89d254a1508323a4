#!/usr/bin/env bash
# Checks the Debian package that scripts/build-package.sh made in OUT (the
# first argument, default build), then installs it on this machine with apt,
# uses the installed programs, and purges it again:
#   1. lintian without errors or warnings (an override needs its reason in
#      debian/lumo-update.lintian-overrides), desktop-file-validate,
#      appstreamcli validate --no-net
#   2. apt install; the installed lumo-update --version/--help, its man pages,
#      an emulated headless update from /usr/bin, the udev rule where udev
#      reads it, the desktop entry's icon
#   3. apt purge leaves no file behind
# Needs root or sudo. A lumo-update package already installed is purged first.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
out=$(cd "${1:-build}" && pwd)

fail() { echo "test-package: FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

version=$(sed -nE 's/^project\([A-Za-z0-9_]+ +VERSION +([0-9]+(\.[0-9]+)*)[ )].*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
deb=$out/lumo-update_${version}_${arch}.deb
[ -f "$deb" ] || fail "$deb is missing: run 'make package' first"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
apt_get() { $SUDO env DEBIAN_FRONTEND=noninteractive apt-get -q -y "$@"; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# --- 1. the package's own checks --------------------------------------------
step "lintian $(basename "$deb")"
status=0
lintian --fail-on error,warning --info "$deb" >"$tmp/lintian.txt" 2>&1 || status=$?
grep -v '^running with root privileges' "$tmp/lintian.txt" || true
[ "$status" -eq 0 ] || fail "lintian found errors or warnings"

dpkg-deb -x "$deb" "$tmp/root"
desktop=$tmp/root/usr/share/applications/lumo-update.desktop
metainfo=$(ls "$tmp"/root/usr/share/metainfo/*.metainfo.xml 2>/dev/null | head -n 1)
[ -f "$desktop" ] || fail "no desktop entry in the package"
[ -n "$metainfo" ] || fail "no AppStream metainfo in the package"

step "desktop-file-validate $(basename "$desktop")"
desktop-file-validate "$desktop" || fail "desktop-file-validate"

step "appstreamcli validate --no-net $(basename "$metainfo")"
appstreamcli validate --no-net --strict "$metainfo" || fail "appstreamcli validate"
grep -q "<release version=\"$version\"" "$metainfo" ||
  fail "the AppStream release is not $version"

# --- 2. installed -----------------------------------------------------------
if dpkg-query -W -f='${Status}' lumo-update 2>/dev/null | grep -q "installed"; then
  step "lumo-update is installed already: purging it first"
  apt_get purge lumo-update >/dev/null
fi

# Everything a package can leave behind, before it is installed. dpkg's and
# apt's own records and logs change with every install and are left out.
snapshot() {
  $SUDO find /usr /etc /opt /var/lib /var/cache -xdev \
    -path /var/lib/dpkg -prune -o -path /var/lib/apt -prune -o \
    -path /var/cache/apt -prune -o -path /var/cache/debconf -prune -o \
    -path /var/cache/man -prune -o -path /var/cache/ldconfig -prune -o \
    -print 2>/dev/null | LC_ALL=C sort
}
snapshot >"$tmp/before"

step "apt-get install $deb"
apt_get install "$deb" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; fail "apt-get install"; }
installed=$(dpkg-query -W -f='${Version}' lumo-update)
[ "$installed" = "$version" ] || fail "installed version $installed, expected $version"
dpkg -L lumo-update >"$tmp/files"

step "installed programs"
# The first line is the version; the build and the OS image follow.
[ "$(/usr/bin/lumo-update --version | head -n 1)" = "lumo-update $version" ] || fail "lumo-update --version"
/usr/bin/lumo-update --version | grep -Eq "^OS image: v[0-9]+\.[0-9]{2}.*, embedded$" || fail "lumo-update --version names no OS image"
[ "$(/usr/bin/lumo-image --version)" = "lumo-image $version" ] || fail "lumo-image --version"
/usr/bin/lumo-update --help >"$tmp/help" || fail "lumo-update --help exits non-zero"
head -n 1 "$tmp/help" | grep -q '^Usage: lumo-update' || fail "lumo-update --help: $(head -n 1 "$tmp/help")"
/usr/bin/lumo-image --help >/dev/null || fail "lumo-image --help exits non-zero"

step "man pages"
for program in lumo-update lumo-image; do
  page=/usr/share/man/man1/$program.1.gz
  [ -f "$page" ] || fail "$page is missing"
  # grep -q reads from a file: ending early, it would kill a writer in a
  # pipe (SIGPIPE), which pipefail counts as a failure.
  zcat "$page" >"$tmp/$program.1"
  grep -q "^\.TH \"\?${program^^}\"\? \"\?1\"\?" "$tmp/$program.1" || fail "$page has no .TH line for $program(1)"
done
# The page is made from --help: every option the program lists is in it.
sed 's/\\-/-/g' "$tmp/lumo-update.1" >"$tmp/lumo-update.txt"
for option in $(grep -oE -- '--[a-z][a-z-]*' "$tmp/help" | sort -u); do
  grep -q -- "$option" "$tmp/lumo-update.txt" || fail "lumo-update(1) does not mention $option"
done

# The description of --json is installed, and the page says where.
json_doc=/usr/share/doc/lumo-update/json.md
[ -f "$json_doc" ] || fail "$json_doc is missing"
cmp -s "$json_doc" "$src/docs/json.md" || fail "$json_doc differs from docs/json.md"
grep -q "$json_doc" "$tmp/lumo-update.1" || fail "lumo-update(1) does not name $json_doc"
# --version's three lines stay three lines in the page's example.
grep -q '^Build: ' "$tmp/lumo-update.1" || fail "lumo-update(1): --version's Build line is not a line of its own"

step "bash completion"
for program in lumo-update lumo-image; do
  completion=/usr/share/bash-completion/completions/$program
  [ -f "$completion" ] || fail "$completion is missing"
  bash -n "$completion" || fail "$completion is not valid bash"
done
(
  # shellcheck source=/dev/null
  source /usr/share/bash-completion/completions/lumo-update
  COMP_WORDS=(lumo-update --emulate = normal,serial=31,speed=fast --device "")
  COMP_CWORD=5
  _lumo_update
  [ "${COMPREPLY[*]}" = "Q7L00000031 1-1" ]
) || fail "the installed completion of --device does not offer the emulated instrument"

step "emulated update from /usr/bin/lumo-update"
status=0
(cd "$tmp" && timeout 120 /usr/bin/lumo-update --headless --emulate=normal,speed=fast \
  --trace "$tmp/wire.txt" </dev/null >"$tmp/update.out" 2>&1) || status=$?
[ "$status" -eq 0 ] || { cat "$tmp/update.out"; fail "the emulated update exited $status"; }
grep -q "Update completed successfully." "$tmp/update.out" ||
  { cat "$tmp/update.out"; fail "the emulated update did not complete"; }
grep -Eq '^[0-9]+ tx [0-9a-f]+$' "$tmp/wire.txt" && grep -Eq '^[0-9]+ rx [0-9a-f]+$' "$tmp/wire.txt" ||
  fail "the wire trace has no frames"

step "udev rule"
# udev reads rules from /etc/udev/rules.d, /run/udev/rules.d and
# /usr/lib/udev/rules.d (also /lib/udev/rules.d; on merged /usr the same).
rule=/usr/lib/udev/rules.d/70-lumo-q7l.rules
[ -f "$rule" ] || fail "$rule is missing"
grep -qx "$rule" "$tmp/files" || grep -qx "/lib/udev/rules.d/70-lumo-q7l.rules" "$tmp/files" ||
  fail "the package does not own the udev rule"
cmp -s "$rule" "$src/packaging/70-lumo-q7l.rules" || fail "$rule differs from packaging/70-lumo-q7l.rules"
if command -v udevadm >/dev/null 2>&1 && udevadm verify --help >/dev/null 2>&1; then
  udevadm verify "$rule" || fail "udevadm verify $rule"
fi
# The bench rule ships disabled: beside the package's files, not where udev reads.
bench_rule=/usr/share/lumo-update/71-lumo-q7l-plugdev.rules
[ -f "$bench_rule" ] || fail "$bench_rule is missing"
cmp -s "$bench_rule" "$src/packaging/71-lumo-q7l-plugdev.rules" || fail "$bench_rule differs from packaging/71-lumo-q7l-plugdev.rules"
for dir in /etc/udev/rules.d /run/udev/rules.d /usr/lib/udev/rules.d /lib/udev/rules.d; do
  [ ! -e "$dir/71-lumo-q7l-plugdev.rules" ] || fail "the bench rule is enabled in $dir"
done

step "desktop entry and icons"
installed_desktop=/usr/share/applications/lumo-update.desktop
desktop-file-validate "$installed_desktop" || fail "desktop-file-validate $installed_desktop"
icon=$(sed -n 's/^Icon=//p' "$installed_desktop")
exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$installed_desktop")
command -v "$exec_name" >/dev/null || fail "Exec=$exec_name is not on PATH"
for px in 16 32 48; do
  png=/usr/share/icons/hicolor/${px}x${px}/apps/$icon.png
  [ -f "$png" ] || fail "$png is missing"
  file "$png" | grep -q "PNG image data, $px x $px" || fail "$png is not a ${px}x${px} PNG"
done
svg=/usr/share/icons/hicolor/scalable/apps/$icon.svg
file "$svg" | grep -q "SVG Scalable Vector Graphics image" || fail "$svg is missing or not an SVG image"

# --- 3. purged --------------------------------------------------------------
step "apt-get purge lumo-update"
apt_get purge lumo-update >"$tmp/purge.log" 2>&1 || { cat "$tmp/purge.log"; fail "apt-get purge"; }
if dpkg-query -W -f='${Status}' lumo-update 2>/dev/null | grep -q "installed"; then
  fail "lumo-update is still installed"
fi
while IFS= read -r f; do
  [ -d "$f" ] && continue
  [ -e "$f" ] && fail "$f is still there after purge"
done <"$tmp/files"
snapshot >"$tmp/after"
if ! diff -u "$tmp/before" "$tmp/after" >"$tmp/diff"; then
  cat "$tmp/diff"
  fail "the system differs after purge"
fi

echo "test-package: lumo-update $version: lintian, desktop entry, AppStream, install, run, udev rule, purge: all good"
