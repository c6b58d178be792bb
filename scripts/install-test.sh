#!/usr/bin/env bash
# The installer's round trip under Wine, in a fresh 32-bit prefix and a fresh
# WoW64 prefix (build/install-test/win32, .../win64): a prepared player folder
# listed under the player's installations key; a silent install (it must find
# the folder itself), then a second one into the same folder with /D=; the
# host tool of each bitness lists the driver and streams 2 s to the reference
# player with a bit-exact capture; a silent uninstall; then nothing the
# installer wrote is left: no file, no class, ASIO or uninstall entry in
# either registry view. The 64-bit DLL and host tool are used whenever the
# 64-bit build folder provides them (VN_BUILD64, default build64/).
# Each prefix's wineserver is ended when its part ends.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VN_BUILD:-$root/build}"
build64="${VN_BUILD64:-$root/build64}"
jobs="${VN_JOBS:-$(nproc)}"

readonly driver_name="Vantor Calyx 32"
readonly class_key='HKLM\Software\Classes\CLSID\{7D2A4C61-93E8-4B05-A1F7-6E0B5C8D2913}'
readonly asio_key='HKLM\SOFTWARE\ASIO'
readonly uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
readonly installations_key='HKLM\Software\Vantor\Orbis\Installations'
readonly uninstaller="Uninstall Vantor Calyx 32.exe"
# The player folder as Windows and as Linux see it (under drive_c).
readonly player_win='C:\Program Files\Calyx Test'
readonly player_rel='Program Files/Calyx Test'

cmake --build "$build" -j"$jobs" --target installer -- --no-print-directory >"$build/installer.log" 2>&1 ||
  { tail -n 30 "$build/installer.log" >&2; echo "install test: the installer did not build" >&2; exit 1; }
setup="$(ls -t "$build"/package/VantorCalyx32-*-setup.exe | head -n 1)"
with64=0
if [ -f "$build/stage/Drivers/VantorCalyx64.dll" ] && [ -f "$build64/bin/asiohost.exe" ]; then
  with64=1
fi
echo "install test: $(basename "$setup") ($(stat -c %s "$setup") bytes), 64-bit DLL: $([ $with64 = 1 ] && echo yes || echo no)"

fail() { echo "install test [$arch]: FAILED: $*" >&2; exit 1; }
note() { echo "install test [$arch]: $*"; }
# Registry reads through the prefix's own reg.exe; VIEW is 32 or 64.
reg_has() { wine reg query "$1" /reg:"$2" >/dev/null 2>&1; }
# How many lines of KEY's whole tree in VIEW match the extended regular expression.
reg_count() { { wine reg query "$1" /s /reg:"$2" 2>/dev/null || true; } | tr -d '\r' | grep -ciE -- "$3" || true; }
listing() { (cd "$player" && find . | LC_ALL=C sort); }

# Runs the host tool HOST (under LOADER) for listing and a 2 s stream with a
# capture it compares with what it sent.
stream_check() {
  local loader="$1" host="$2" bits="$3"
  local captures="$WINEPREFIX/drive_c/captures$bits"
  local out
  out="$("$loader" "$host" --list 2>&1 | tr -d '\r')" || fail "$bits-bit host --list: $out"
  grep -qF "$driver_name" <<<"$out" || fail "the $bits-bit host does not list $driver_name: $out"
  mkdir -p "$captures"
  export VN_REFPLAYER_ARGS="--wav-dir \"C:\\captures$bits\""
  if ! out="$("$loader" "$host" --driver "$driver_name" --seconds 2 --compare-wav-dir "C:\\captures$bits" \
                 --stop-player 2>&1 | tr -d '\r')"; then
    echo "$out" >&2
    fail "the $bits-bit host's stream failed"
  fi
  grep -q "captured WAV" <<<"$out" || { echo "$out" >&2; fail "no capture comparison in the $bits-bit report"; }
  note "the $bits-bit host lists the driver and streams 2 s, capture bit-exact"
}

run_prefix() {
  arch="$1"
  local prefix="$build/install-test/$arch"
  export VN_BUILD_DIR="$build" VN_WINEPREFIX="$prefix"
  # shellcheck source=wine-env.sh
  source "$root/scripts/wine-env.sh"
  export WINEARCH="$arch"
  rm -rf "$prefix" "$prefix.lock"
  local start=$SECONDS
  vn_wine_server_start || fail "the prefix was not created"
  trap vn_wine_server_stop EXIT
  note "fresh prefix in $((SECONDS - start)) s"

  player="$WINEPREFIX/drive_c/$player_rel"
  mkdir -p "$player"
  cp "$build/bin/Calyx 32.exe" "$player/"
  local views=(32)
  if [ "$arch" = win64 ]; then
    views=(32 64)
    # Someone else's file in the Drivers folder: the uninstaller keeps it and the folder.
    mkdir -p "$player/Drivers"
    echo "not the installer's" >"$player/Drivers/Notes.txt"
  fi
  local status=0
  if [ "$arch" = win32 ]; then
    # No installation listed and no /D=: a silent install has nowhere to go.
    wine "$setup" /S || status=$?
    [ "$status" -eq 2 ] || fail "a silent install without a player folder returned $status, not 2"
    [ ! -e "$player/Drivers" ] || fail "a silent install without a player folder wrote files"
  fi
  # Listed as the player lists its installations (trailing backslash and all).
  wine reg add "$installations_key" /ve /d Test /f /reg:32 >/dev/null 2>&1
  wine reg add "$installations_key\\Test" /v Path /d "$player_win\\" /f /reg:32 >/dev/null 2>&1
  local before; before="$(listing)"

  status=0
  wine "$setup" /S || status=$?
  [ "$status" -eq 0 ] || fail "the silent install returned $status"
  [ -f "$player/Drivers/VantorCalyx32.dll" ] || fail "the installer did not find the player folder"
  status=0
  wine "$setup" /S "/D=$player_win" || status=$?
  [ "$status" -eq 0 ] || fail "the second silent install (/D=) returned $status"
  [ -f "$player/Drivers/$uninstaller" ] || fail "no uninstaller"

  # One set of entries, in the views each bitness uses.
  [ "$(reg_count "$asio_key" 32 "^HKEY_LOCAL_MACHINE.SOFTWARE.ASIO.$driver_name\$")" -eq 1 ] || fail "not one ASIO entry in the 32-bit view"
  [ "$(reg_count "$uninstall_key" 32 "DisplayName +REG_SZ +$driver_name\$")" -eq 1 ] ||
    fail "not one entry in the list of installed programs"
  if [ "$arch" = win64 ]; then
    if [ "$with64" = 1 ]; then
      [ -f "$player/Drivers/VantorCalyx64.dll" ] || fail "the 64-bit DLL was not installed"
      [ "$(reg_count "$asio_key" 64 "^HKEY_LOCAL_MACHINE.SOFTWARE.ASIO.$driver_name\$")" -eq 1 ] || fail "not one ASIO entry in the 64-bit view"
    else
      ! reg_has "$asio_key\\$driver_name" 64 || fail "a 64-bit ASIO entry without a 64-bit DLL"
    fi
  else
    [ ! -e "$player/Drivers/VantorCalyx64.dll" ] || fail "the 64-bit DLL was installed on 32-bit Windows"
  fi

  stream_check wine "$build/bin/asiohost.exe" 32
  if [ "$arch" = win64 ] && [ "$with64" = 1 ]; then
    stream_check /usr/lib/wine/wine64 "$build64/bin/asiohost.exe" 64
  fi

  # The uninstaller copies itself away and runs that copy without waiting for
  # it: wait (60 s at most) until its last step, the uninstall entry's
  # removal, is done.
  wine "$player/Drivers/$uninstaller" /S || fail "the silent uninstall did not start"
  local waited=0
  while reg_has "$uninstall_key\\VantorCalyx32" 32; do
    [ "$waited" -lt 60 ] || fail "the uninstaller did not finish within 60 s"
    sleep 1
    waited=$((waited + 1))
  done

  local after; after="$(listing)"
  [ "$before" = "$after" ] ||
    fail "the player folder differs after the uninstall: $(diff <(echo "$before") <(echo "$after") || true)"
  local view
  for view in "${views[@]}"; do
    ! reg_has "$class_key" "$view" || fail "the class entry is left in the $view-bit view"
    ! reg_has "$asio_key\\$driver_name" "$view" || fail "the ASIO entry is left in the $view-bit view"
    ! reg_has "$uninstall_key\\VantorCalyx32" "$view" || fail "the uninstall entry is left in the $view-bit view"
  done
  note "uninstalled: no file, class, ASIO or uninstall entry left ($((SECONDS - start)) s in all)"
  vn_wine_server_stop
  trap - EXIT
}

start=$SECONDS
for arch in win32 win64; do
  ( run_prefix "$arch" )
done
echo "install test: ok ($((SECONDS - start)) s)"
