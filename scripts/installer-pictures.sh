#!/usr/bin/env bash
# The installer as a person sees it: runs the installer and the uninstaller
# of the release (made first by the release command, scripts/release.sh, in
# VN_RELEASE_DIR, default build-release/: the installer users get) in a fresh
# WoW64 prefix of its own (build/installer-pictures/prefix) with Wine's X11
# driver on a virtual screen (Xvfb), walks every page with the keyboard
# (xdotool) and saves a picture of each into docs/installer/ (ImageMagick's
# import, reduced to 256 colours):
#   welcome, licence, components (as first shown: no component's description),
#   folder-not-found, folder-question, folder-found, progress, finish,
#   finish-failed (the ASIO key locked), folder-other-copy (a second player
#   folder while the first copy is installed), uninstall, uninstall-in-use (a
#   host holding the DLL), uninstall-done (its details list and header),
#   uninstall-end.
# The pictures are for looking at, not compared by any test. Every process
# it starts, the X server and the prefix's wineserver, is ended when it ends.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VN_BUILD:-$root/build}"
jobs="${VN_JOBS:-$(nproc)}"
pictures="$root/docs/installer"
work="$build/installer-pictures"
bash "$root/scripts/bootstrap.sh"
# ImageMagick's own import and convert, in case other programs of those names come first.
import=/usr/bin/import
convert=/usr/bin/convert

release="${VN_RELEASE_DIR:-$root/build-release}"
mkdir -p "$build"
VN_RELEASE_DIR="$release" bash "$root/scripts/release.sh" >"$work.log" 2>&1 ||
  { tail -n 20 "$work.log" >&2; echo "installer pictures: the release command failed (log: $work.log)" >&2; exit 1; }
setup="$(ls "$release"/package/VantorCalyx32-*-setup.exe)"
test_player="$release/win32/bin/Calyx 32.exe"
# The round trip's helper locks a registry key; it is a test program, built in the test build.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" >>"$work.log" 2>&1 || { tail -n 20 "$work.log" >&2; exit 1; }
fi
cmake --build "$build" -j"$jobs" --target vn_install_helper -- --no-print-directory >>"$work.log" 2>&1 ||
  { tail -n 20 "$work.log" >&2; echo "installer pictures: the helper did not build (log: $work.log)" >&2; exit 1; }
helper="$build/bin/vn_install_helper.exe"

fail() { echo "installer pictures: FAILED: $*" >&2; exit 1; }
note() { echo "installer pictures: $*"; }

rm -rf "$work"
mkdir -p "$work" "$pictures"
export WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset WAYLAND_DISPLAY

# The X server on a display number it picks itself.
# shellcheck source=xvfb-screen.sh
source "$root/scripts/xvfb-screen.sh"
host_pid=""
cleanup() {
  [ -z "$host_pid" ] || kill "$host_pid" 2>/dev/null || true
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  vn_xvfb_stop
}
trap cleanup EXIT
trap 'exit 1' INT TERM
vn_xvfb_start "$work" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"

start=$SECONDS
wineboot -i >/dev/null 2>&1 || fail "the prefix was not created"
# No crash dialog: a crashing program prints its backtrace and ends.
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
note "fresh WoW64 prefix on display $DISPLAY in $((SECONDS - start)) s"
cp "$setup" "$WINEPREFIX/drive_c/setup.exe"
player_rel="Program Files (x86)/Calyx 32"
player="$WINEPREFIX/drive_c/$player_rel"
readonly asio_path='SOFTWARE\ASIO\Vantor Calyx 32'

# The wizard's window, by the start of its title (the wizard adds a blank to
# it on later pages), once it is there; waits up to 60 s. Wine, without a
# window manager, maps its windows in a way xdotool does not count as visible,
# but it destroys a window's X window with it.
window() {
  local id=""
  for _ in $(seq 600); do
    id="$(xdotool search --name "^$1" 2>/dev/null | tail -n 1)" && [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  fail "no window '$1'"
}
# How many windows carry the title.
windows() { xdotool search --name "^$1" 2>/dev/null | wc -l; }
# Waits until the number of windows with the title is COUNT.
wait_windows() {
  for _ in $(seq 600); do [ "$(windows "$1")" -eq "$2" ] && return 0; sleep 0.1; done
  fail "not $2 windows '$1'"
}
# Keys to the window with the title (the last one shown: a question box over the wizard).
keys() {
  local id
  id="$(window "$1")"
  shift
  xdotool windowfocus "$id"
  sleep 0.3
  xdotool key --clearmodifiers "$@"
  sleep 0.8
}
# A picture of the screen, cut to the windows on it.
shot() {
  sleep 1.2
  "$import" -window root "$work/screen.png"
  "$convert" "$work/screen.png" -trim +repage -colors 256 PNG8:"$pictures/$1.png"
  note "$1.png ($(stat -c %s "$pictures/$1.png") bytes)"
}

readonly setup_title="Vantor Calyx 32 Setup" uninstall_title="Vantor Calyx 32 Uninstall"

# 1. No player anywhere: the pages up to the folder and its question, then cancel.
wine 'C:\setup.exe' >/dev/null 2>&1 &
setup_pid=$!
window "$setup_title" >/dev/null
# The pointer off the pages: a page's descriptions follow it.
xdotool mousemove 1023 767
shot welcome
keys "$setup_title" alt+n
shot licence
keys "$setup_title" alt+a
# As first shown, before the pointer rests on a component: the pointer on
# the list's empty part below the components, so the description box shows
# its hint and no component's description.
eval "$(xdotool getwindowgeometry --shell "$(window "$setup_title")")"
xdotool mousemove $((X + 290)) $((Y + 255))
sleep 0.3
xdotool mousemove $((X + 292)) $((Y + 258))
shot components
xdotool mousemove 1023 767
keys "$setup_title" Return
shot folder-not-found
keys "$setup_title" Return
wait_windows "$setup_title" 2
shot folder-question
keys "$setup_title" n
wait_windows "$setup_title" 1
keys "$setup_title" Escape
wait_windows "$setup_title" 2
keys "$setup_title" y
wait_windows "$setup_title" 0
wait "$setup_pid" || true

# 2. The player where it installs itself (no registry entry): found; install.
mkdir -p "$player"
cp "$test_player" "$player/"
wine 'C:\setup.exe' >/dev/null 2>&1 &
setup_pid=$!
window "$setup_title" >/dev/null
keys "$setup_title" alt+n
keys "$setup_title" alt+a
keys "$setup_title" Return
shot folder-found
keys "$setup_title" Return
sleep 6
shot progress
keys "$setup_title" Return
shot finish
keys "$setup_title" Return
wait_windows "$setup_title" 0
wait "$setup_pid" || true

# 3. Again with the 64-bit ASIO key locked: the registration fails.
wine "$helper" lock "$asio_path" 64 || fail "the ASIO key could not be locked"
wine 'C:\setup.exe' >/dev/null 2>&1 &
setup_pid=$!
window "$setup_title" >/dev/null
keys "$setup_title" alt+n
keys "$setup_title" alt+a
keys "$setup_title" Return
keys "$setup_title" Return
sleep 6
keys "$setup_title" Return
shot finish-failed
keys "$setup_title" Escape Return
wait_windows "$setup_title" 0
wait "$setup_pid" || true
wine "$helper" unlock "$asio_path" 64 || fail "the ASIO key could not be unlocked"
# Registered again for the uninstall.
wine 'C:\setup.exe' /S || fail "the silent install failed"

# 3b. A second player folder while the first copy is installed: the folder
# page names the first copy; cancel.
second_rel="Program Files (x86)/Calyx 32 Second"
mkdir -p "$WINEPREFIX/drive_c/$second_rel"
cp "$test_player" "$WINEPREFIX/drive_c/$second_rel/"
VN_COMMAND_LINE="C:\setup.exe /D=C:\\${second_rel//\//\\}" wine "$helper" run >/dev/null 2>&1 &
setup_pid=$!
window "$setup_title" >/dev/null
keys "$setup_title" alt+n
keys "$setup_title" alt+a
keys "$setup_title" Return
shot folder-other-copy
keys "$setup_title" Escape
wait_windows "$setup_title" 2
keys "$setup_title" y
wait_windows "$setup_title" 0
wait "$setup_pid" || true

# 4. Uninstall while a 64-bit host streams through the DLL.
drivers="$player/Drivers"
cp "$drivers/Tools/asiohost64.exe" "$WINEPREFIX/drive_c/holding64.exe"
/usr/lib/wine/wine64 "$WINEPREFIX/drive_c/holding64.exe" --seconds 120 --stop-player >"$work/holding64.log" 2>&1 &
host_pid=$!
for _ in $(seq 300); do grep -q "start: ASE_OK" "$work/holding64.log" && break; sleep 0.1; done
grep -q "start: ASE_OK" "$work/holding64.log" || fail "the host did not start its stream: $(tail -n 5 "$work/holding64.log")"
wine "C:\\Program Files (x86)\\Calyx 32\\Drivers\\Uninstall Vantor Calyx 32.exe" >/dev/null 2>&1 &
window "$uninstall_title" >/dev/null
shot uninstall
keys "$uninstall_title" Return
wait_windows "$uninstall_title" 2
shot uninstall-in-use
keys "$uninstall_title" Escape
wait_windows "$uninstall_title" 1
sleep 3
shot uninstall-done
keys "$uninstall_title" Return
shot uninstall-end
keys "$uninstall_title" Return
wait_windows "$uninstall_title" 0
kill "$host_pid" 2>/dev/null || true
wait "$host_pid" 2>/dev/null || true
host_pid=""
note "done: $(ls "$pictures" | wc -l) pictures in $pictures ($((SECONDS - start)) s)"

# ---- The driver's control panel ---------------------------------------------
# A picture of its own, in a prefix of its own (scripts/panel-picture.sh):
# this script's X server and prefix are ended first.
cleanup
trap - EXIT
bash "$root/scripts/panel-picture.sh"
