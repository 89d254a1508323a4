#!/usr/bin/env bash
# Checks that Windows programs need no DLL beyond Windows' own: every DLL a
# program imports (objdump -p) must be one that every Windows has. A MinGW
# runtime DLL (libstdc++-6, libgcc_s_seh-1, libwinpthread-1) or a library
# DLL (zlib1, libpng16, wx*) means the link was not static.
#   scripts/check-windows-dlls.sh PROGRAM.exe...
set -euo pipefail
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
# Windows' own DLLs (lower case), as wxMSW and the C runtime use them.
system_dlls=" advapi32.dll bcrypt.dll cfgmgr32.dll comctl32.dll comdlg32.dll crypt32.dll
  dwmapi.dll gdi32.dll gdiplus.dll imm32.dll kernel32.dll msimg32.dll msvcrt.dll ntdll.dll
  ole32.dll oleacc.dll oleaut32.dll rpcrt4.dll setupapi.dll shell32.dll shlwapi.dll
  user32.dll usp10.dll uxtheme.dll version.dll winmm.dll winspool.drv winusb.dll ws2_32.dll
  wsock32.dll wininet.dll winhttp.dll uuid.dll "
system_dlls=" $(echo $system_dlls) " # one space between names, and around them
status=0
for exe in "$@"; do
  if [ ! -f "$exe" ]; then
    echo "$exe: missing" >&2
    status=1
    continue
  fi
  dlls=$("$objdump" -p "$exe" | awk '/DLL Name:/ {print tolower($3)}' | sort -u)
  if [ -z "$dlls" ]; then
    echo "$exe: imports no DLL at all (not a Windows program?)" >&2
    status=1
    continue
  fi
  foreign=""
  for dll in $dlls; do
    case "$system_dlls" in
      *" $dll "*) ;;
      *) case "$dll" in api-ms-win-*) ;; *) foreign="$foreign $dll" ;; esac ;;
    esac
  done
  if [ -n "$foreign" ]; then
    echo "$exe: needs DLLs that Windows does not have:$foreign" >&2
    status=1
  else
    echo "$exe: Windows' own DLLs only ($(echo $dlls | tr ' ' ','))"
  fi
done
exit $status
