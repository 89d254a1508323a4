#!/usr/bin/env bash
# Checks a Windows installer the way a user would meet it, under Wine, in a
# throwaway Wine prefix: a silent install puts both programs, the uninstaller
# and the Start menu entry in place and registers the uninstaller; the
# installed program starts; a silent uninstall removes all of it again.
#
# The driver package: Wine has no pnputil and no driver store, so the prefix
# gets a stand-in pnputil.exe (built here) that logs how it is called and
# keeps the store as Windows does, a copy of the INF as %WINDIR%\INF\oem<n>.inf.
# What it shows: the package's files are installed, the installer adds and
# installs the package with pnputil, and the uninstaller deletes the copy
# it finds in the store. Whether Windows accepts the package and binds WinUSB
# only a real PC shows.
#   scripts/test-windows-installer.sh lumo-update-setup-<version>.exe
set -euo pipefail
setup=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
[ -f "$setup" ] || { echo "test-windows-installer: $1 missing" >&2; exit 1; }
version=$(basename "$setup" .exe)
version=${version#lumo-update-setup-}
export WINEPREFIX
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/lumo-installer-test.XXXXXX")
export WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
trap 'wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT

# The stand-in pnputil: /add-driver <inf> /install copies the INF into the
# store under the first free oem<n>.inf and names it; /delete-driver
# oem<n>.inf removes it. Every call is logged in C:\pnputil.log.
cat >"$WINEPREFIX/pnputil.c" <<'C'
#include <stdio.h>
#include <string.h>
#include <windows.h>
int main(int argc, char** argv)
{
    char windir[MAX_PATH], path[MAX_PATH];
    GetWindowsDirectoryA(windir, sizeof windir);
    FILE* log = fopen("C:\\pnputil.log", "a");
    for (int i = 1; i < argc; ++i)
        fprintf(log, "%s%s", argv[i], i + 1 < argc ? " " : "\n");
    fclose(log);
    if (argc == 4 && strcmp(argv[1], "/add-driver") == 0 && strcmp(argv[3], "/install") == 0) {
        for (int n = 0; n < 100; ++n) {
            snprintf(path, sizeof path, "%s\\INF\\oem%d.inf", windir, n);
            if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES)
                continue;
            if (!CopyFileA(argv[2], path, TRUE))
                return 2;
            printf("Published Name: oem%d.inf\n", n);
            return 0;
        }
        return 2;
    }
    if (argc >= 3 && strcmp(argv[1], "/delete-driver") == 0) {
        snprintf(path, sizeof path, "%s\\INF\\%s", windir, argv[2]);
        return DeleteFileA(path) ? 0 : 2;
    }
    return 1;
}
C
x86_64-w64-mingw32-gcc-posix -O1 -o "$WINEPREFIX/pnputil.exe" "$WINEPREFIX/pnputil.c"

status=0
check() { # check DESCRIPTION COMMAND...
  if "${@:2}" >/dev/null 2>&1; then
    echo "ok: $1"
  else
    echo "FAILED: $1" >&2
    status=1
  fi
}

dir="$WINEPREFIX/drive_c/Program Files/Lumo Q7L OS Update"
link="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Lumo Q7L OS Update.lnk"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\LumoQ7LOSUpdate'

# The new prefix is made by the first start; `wineserver -w` waits until every
# process of it has ended (the uninstaller restarts itself from a copy).
xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" bash -c '
  wine cmd /c exit 0 && wineserver -w
  cp "$WINEPREFIX/pnputil.exe" "$WINEPREFIX/drive_c/windows/system32/pnputil.exe"
  wine "$1" /S && wineserver -w
' bash "$setup" 2>/dev/null || { echo "test-windows-installer: the installer failed" >&2; exit 1; }

for file in lumo-update.exe lumo-update.com lumo-image.exe uninstall.exe; do
  check "installed $file" test -f "$dir/$file"
done
check "Start menu entry" test -f "$link"
for file in lumo-q7l.inf lumo-q7l.cat; do
  check "installed driver/$file" test -f "$dir/driver/$file"
done
pnputil_log=$(tr -d '\r' <"$WINEPREFIX/drive_c/pnputil.log" 2>/dev/null || true)
check "driver package added and installed with pnputil" \
  grep -qx '/add-driver C:\\Program Files\\Lumo Q7L OS Update\\driver\\lumo-q7l.inf /install' <<<"$pnputil_log"
store=$(find "$WINEPREFIX/drive_c/windows" -maxdepth 1 -iname inf | head -1)
stored=$(grep -l -x 'CatalogFile = lumo-q7l.cat.*' "$store"/oem*.inf 2>/dev/null | head -1 || true)
check "driver package in the driver store" test -n "$stored"
registry=$(wine reg query "$key" /reg:64 2>/dev/null | tr -d '\r')
check "registered uninstaller" grep -q 'UninstallString.*uninstall.exe' <<<"$registry"
check "registered version $version" grep -Eq "DisplayVersion +REG_SZ +$version\$" <<<"$registry"
check "registered icon" grep -q 'DisplayIcon.*lumo-update.exe' <<<"$registry"
check "driver install step succeeded" grep -Eq 'DriverInstallResult +REG_SZ +0$' <<<"$registry"
check "installed program names its version" grep -q "^lumo-update $version\$" \
  <<<"$(wine "$dir/lumo-update.exe" --version 2>/dev/null | tr -d '\r')"
check "installed terminal program names its version" grep -q "^lumo-update $version\$" \
  <<<"$(wine "$dir/lumo-update.com" --version 2>/dev/null | tr -d '\r')"

wine "$dir/uninstall.exe" /S 2>/dev/null && wineserver -w
check "uninstall removed the programs' folder" test ! -e "$dir"
pnputil_log=$(tr -d '\r' <"$WINEPREFIX/drive_c/pnputil.log" 2>/dev/null || true)
check "uninstall deleted the driver package with pnputil" \
  grep -qx "/delete-driver $(basename "${stored:-none}") /uninstall /force" <<<"$pnputil_log"
check "uninstall left no driver package in the store" \
  bash -c '! grep -l -x "CatalogFile = lumo-q7l.cat.*" "$0"/oem*.inf' "$store"
check "uninstall removed the Start menu entry" test ! -e "$link"
check "uninstall removed the registration" bash -c '! wine reg query "$0" /reg:64' "$key"
exit $status
