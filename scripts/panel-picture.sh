#!/usr/bin/env bash
# The driver's control panel as a person sees it: installs the 32-bit driver
# and the reference player into a fresh 32-bit prefix of its own
# (build/panel-picture/prefix), registers the driver, opens the panel with
# Tools\calyxsettings.exe under Wine's X11 driver on a virtual screen (Xvfb)
# and saves a picture of it as docs/control-panel.png (ImageMagick's import,
# reduced to 256 colours). The picture is for the README, not compared by any
# test. Every process it starts, the X server and the prefix's wineserver, is
# ended when it ends. installer-pictures.sh runs it after its own pictures.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VN_BUILD:-$root/build}"
jobs="${VN_JOBS:-$(nproc)}"
picture="$root/docs/control-panel.png"
work="$build/panel-picture"
import=/usr/bin/import
convert=/usr/bin/convert

fail() { echo "panel picture: FAILED: $*" >&2; exit 1; }
note() { echo "panel picture: $*"; }

bash "$root/scripts/bootstrap.sh"
mkdir -p "$work"
cmake --build "$build" -j"$jobs" --target VantorCalyx32 calyxsettings refplayer -- --no-print-directory \
  >"$work/build.log" 2>&1 || { tail -n 20 "$work/build.log" >&2; fail "the driver did not build (log: $work/build.log)"; }

rm -rf "$work/prefix"
export WINEPREFIX="$work/prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset WAYLAND_DISPLAY

# shellcheck source=xvfb-screen.sh
source "$root/scripts/xvfb-screen.sh"
panel_pid=""
cleanup() {
  [ -z "$panel_pid" ] || kill "$panel_pid" 2>/dev/null || true
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  vn_xvfb_stop
}
trap cleanup EXIT
trap 'exit 1' INT TERM
vn_xvfb_start "$work" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"

wineboot -i >/dev/null 2>&1 || fail "the prefix was not created"
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
# There is no window manager on the virtual screen: Wine draws the dialog's
# frame and title itself, as Windows does.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f >/dev/null 2>&1
# The caption's close button is a glyph of Wine's Marlett font, which this
# Wine does not find in its own folder: the prefix gets a copy.
cp /usr/share/wine/fonts/marlett.ttf "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null ||
  note "no marlett.ttf (fonts-wine): the close button shows a letter"
# The layout a user has: the player, the driver in its Drivers folder, the
# settings program in Drivers\Tools.
player="$WINEPREFIX/drive_c/Program Files/Calyx 32"
mkdir -p "$player/Drivers/Tools"
cp "$build/bin/Calyx 32.exe" "$player/"
cp "$build/bin/VantorCalyx32.dll" "$player/Drivers/"
cp "$build/bin/calyxsettings.exe" "$player/Drivers/Tools/"
wine regsvr32 /s 'C:\Program Files\Calyx 32\Drivers\VantorCalyx32.dll' || fail "the driver did not register"
# A size the user chose earlier, so that the list shows it selected.
wine reg add 'HKCU\Software\Vantor\Calyx 32 Driver' /v PreferredBufferSize /t REG_DWORD /d 256 /f >/dev/null 2>&1

wine 'C:\Program Files\Calyx 32\Drivers\Tools\calyxsettings.exe' >/dev/null 2>&1 &
panel_pid=$!
id=""
for _ in $(seq 300); do
  id="$(xdotool search --name '^Vantor Calyx 32$' 2>/dev/null | tail -n 1)" && [ -n "$id" ] && break
  sleep 0.1
done
[ -n "$id" ] || fail "no window 'Vantor Calyx 32'"
# The pointer off the dialog; the drawing settles.
# (Without a window manager the X focus stays off it: its caption is drawn
# as an inactive window's.)
xdotool mousemove 1023 767
sleep 1.5
"$import" -window root "$work/screen.png"
"$convert" "$work/screen.png" -trim +repage -colors 256 PNG8:"$picture"
note "$(basename "$picture") ($(stat -c %s "$picture") bytes)"
xdotool windowfocus "$id" key --clearmodifiers Escape >/dev/null 2>&1 || true
for _ in $(seq 100); do kill -0 "$panel_pid" 2>/dev/null || break; sleep 0.1; done
wait "$panel_pid" 2>/dev/null || true
panel_pid=""
