#!/usr/bin/env bash
# Photographs the Windows program's window in the middle of an update, under
# Wine on a virtual X server of its own (Xvfb), against the emulated
# instrument with realistic, slowed-down timing. Needs `make windows` first.
#   scripts/windows-screenshot.sh [build directory] [output file]
#     defaults: build-win, docs/window-updating-windows.png
# The update is started the way a user without a mouse would: Tab to the
# Update button, Space. The picture is taken once the progress bar shows
# between 55 and 85 percent (its fill is measured on the screen): the bar
# runs to 50 % while flash is erased, then on while the image is sent, so
# the picture shows "Sending update..." with the bar partly filled.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-win}
out=${2:-$root/docs/window-updating-windows.png}
exe="$build/windows/lumo-update.exe"
[ -f "$exe" ] || { echo "windows-screenshot: $exe missing (make windows)" >&2; exit 1; }
for tool in xvfb-run wine wineserver xdotool import convert; do
  command -v "$tool" >/dev/null || { echo "windows-screenshot: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
cache=${LUMO_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lumo-windows}
export WINEPREFIX=${WINEPREFIX:-$cache/wine}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
mkdir -p "$(dirname "$out")"

xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" bash -c '
  set -u
  exe=$1 out=$2
  work=$(mktemp -d)
  wineserver -p
  wine cmd /c exit 0
  wine "$exe" --emulate=slow,factor=4 >"$work/program.log" 2>&1 &
  program=$!
  finish() {
    kill "$program" 2>/dev/null
    wineserver -k
    rm -rf "$work"
    exit "$1"
  }
  fail() {
    echo "windows-screenshot: $*" >&2
    cat "$work/program.log" >&2
    finish 1
  }

  # The window (its X window carries the title).
  window=""
  for _ in $(seq 1 120); do
    window=$(xdotool search --name "^Lumo Q7L OS Update\$" 2>/dev/null | head -1) && [ -n "$window" ] && break
    sleep 0.5
  done
  [ -n "$window" ] || fail "the window did not appear"
  eval "$(xdotool getwindowgeometry --shell "$window")"
  geometry="${WIDTH}x${HEIGHT}+${X}+${Y}"

  # shot FILE: the window as the X server shows it.
  shot() { import -window root -crop "$geometry" +repage "$1"; }
  # filled FILE: the percentage of the progress bar (340 x 12 pixels, a
  # 1-pixel frame) drawn in the selection blue: high blue, low red.
  filled() {
    convert "$1" -fx "(b > 0.7 && r < 0.5) ? 1 : 0" -format "%[fx:int(100 * mean * w * h / (338 * 10))]" info:
  }

  # Tab to the button and press it, again every few seconds while the bar
  # stays empty: the button is enabled only once the instrument is found.
  # (With one button, Tab always lands on it; pressed while disabled, it
  # does nothing.)
  xdotool windowfocus "$window" 2>/dev/null || true
  for i in $(seq 1 240); do
    shot "$work/shot.png"
    percent=$(filled "$work/shot.png")
    if [ "$percent" -ge 55 ] && [ "$percent" -le 85 ]; then
      cp "$work/shot.png" "$out"
      echo "$out ($geometry, progress bar about $percent %)"
      finish 0
    fi
    [ "$percent" -gt 85 ] && fail "the update went past 85 % between two pictures"
    kill -0 "$program" 2>/dev/null || fail "the program ended"
    if [ "$percent" -eq 0 ] && [ $((i % 6)) -eq 1 ]; then
      xdotool key Tab
      sleep 0.3
      xdotool key space
    fi
    sleep 0.5
  done
  fail "the progress bar never reached 55 % (did the update start?)"
' bash "$exe" "$out"
