#!/usr/bin/env bash
# Checks a Windows installer the way a user would meet it, under Wine, in a
# throwaway Wine prefix: a silent install puts both programs, the uninstaller
# and the Start menu entry in place and registers the uninstaller; the
# installed program starts; a silent uninstall removes all of it again.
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
  wine "$1" /S && wineserver -w
' bash "$setup" 2>/dev/null || { echo "test-windows-installer: the installer failed" >&2; exit 1; }

for file in lumo-update.exe lumo-update.com lumo-image.exe uninstall.exe; do
  check "installed $file" test -f "$dir/$file"
done
check "Start menu entry" test -f "$link"
registry=$(wine reg query "$key" /reg:64 2>/dev/null | tr -d '\r')
check "registered uninstaller" grep -q 'UninstallString.*uninstall.exe' <<<"$registry"
check "registered version $version" grep -Eq "DisplayVersion +REG_SZ +$version\$" <<<"$registry"
check "registered icon" grep -q 'DisplayIcon.*lumo-update.exe' <<<"$registry"
check "installed program names its version" grep -q "^lumo-update $version\$" \
  <<<"$(wine "$dir/lumo-update.exe" --version 2>/dev/null | tr -d '\r')"
check "installed terminal program names its version" grep -q "^lumo-update $version\$" \
  <<<"$(wine "$dir/lumo-update.com" --version 2>/dev/null | tr -d '\r')"

wine "$dir/uninstall.exe" /S 2>/dev/null && wineserver -w
check "uninstall removed the programs' folder" test ! -e "$dir"
check "uninstall removed the Start menu entry" test ! -e "$link"
check "uninstall removed the registration" bash -c '! wine reg query "$0" /reg:64' "$key"
exit $status
