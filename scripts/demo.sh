#!/usr/bin/env bash
# The demo command. On a fresh machine: set-up and build; install the player
# and the driver as a user has them (the driver in the player's "Drivers"
# folder) under the build folder's install/; register the installed driver in
# that build's Wine prefix; then the host tool streams 5 s on 8 channels with
# no player running, so the driver starts the player itself. The host tool's
# report is printed, the player's capture is compared with what was sent, a
# spectrogram of the capture is written, and the player is closed at the end.
#
# It does so for each bitness in turn (--bits 32 or --bits 64 for one only):
#  32: the 32-bit host through VantorCalyx32.dll, in the 32-bit prefix (build/);
#  64: the 64-bit host through VantorCalyx64.dll to the 32-bit player, in the
#      WoW64 prefix (build64/), with both DLLs installed and registered side by
#      side, each in the registry view of its bitness.
# Exit status: 0 when every check of every run passed, else the first failing
# run's host tool status (or 1).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bits="32 64"
while [ $# -gt 0 ]; do
  case "$1" in
    --bits) bits="${2:-}"; shift 2 || { echo "--bits needs 32, 64 or both"; exit 2; } ;;
    *) echo "usage: bash scripts/demo.sh [--bits 32|64|both]"; exit 2 ;;
  esac
done
[ "$bits" = both ] && bits="32 64"
case "$bits" in 32|64|"32 64") ;; *) echo "--bits takes 32, 64 or both"; exit 2 ;; esac
VN_BITS="$bits" bash "$root/scripts/build.sh"

# One demo run in a subshell: its own build folder, prefix and server.
demo_one() { # <32|64>
(
if [ "$1" = 64 ]; then
  export VN_BUILD_DIR="${VN_BUILD64:-$root/build64}" VN_WINEARCH=win64
  dll_name=VantorCalyx64.dll
  what="the 64-bit host through the 64-bit driver $dll_name to the 32-bit player (WoW64 prefix)"
else
  export VN_BUILD_DIR="${VN_BUILD:-$root/build}" VN_WINEARCH=win32
  dll_name=VantorCalyx32.dll
  what="the 32-bit host through the 32-bit driver $dll_name (32-bit prefix)"
fi
# shellcheck source=wine-env.sh
source "$root/scripts/wine-env.sh"
echo "######## Demo: $what"

bin="$VN_BUILD_DIR/bin"
install="$VN_BUILD_DIR/install/Calyx"
demo="$VN_BUILD_DIR/demo"
seconds=5
channels=8

# The install layout: the driver takes the parent of its own folder as the
# player's install folder.
rm -rf "$install" "$demo"
mkdir -p "$install/Drivers" "$demo/captures"
cp "$bin/Calyx 32.exe" "$install/"
cp "$bin/$dll_name" "$install/Drivers/"
echo "Installed: $install/Calyx 32.exe"
echo "           $install/Drivers/$dll_name"
if [ "$1" = 64 ]; then
  # One installation on 64-bit Windows ships both drivers.
  cp "$bin/x86/VantorCalyx32.dll" "$install/Drivers/"
  echo "           $install/Drivers/VantorCalyx32.dll"
fi

vn_wine_server_start
trap vn_wine_server_stop EXIT
host() { wine "$bin/asiohost.exe" "$@"; }

# The driver must find no player, so that it starts the installed one.
echo
echo "== Closing any player that runs"
if ! host --list --stop-player | tail -n 1; then
  echo "A player still runs: the driver would stream to it instead of starting the installed one."
  exit 1
fi

echo
echo "== Registering the installed driver"
dll="$(winepath -w "$install/Drivers/$dll_name")"
wine regsvr32 /s "$dll"
echo "regsvr32 $dll"
if [ "$1" = 64 ]; then
  # The 32-bit DLL registers through the 32-bit regsvr32, into the 32-bit view.
  dll32="$(winepath -w "$install/Drivers/VantorCalyx32.dll")"
  wine 'C:\windows\syswow64\regsvr32.exe' /s "$dll32"
  echo "C:\windows\syswow64\regsvr32 $dll32"
fi

# The player the driver starts gets no arguments; it reads its switches from
# this variable, which it inherits from the host through the driver.
captures="$(winepath -w "$demo/captures")"
player_log="$(winepath -w "$demo/player.log")"
export VN_REFPLAYER_ARGS="--wav-dir \"$captures\" --log \"$player_log\""

echo
echo "== Streaming ${seconds} s on ${channels} channels: $what (VN_REFPLAYER_ARGS=$VN_REFPLAYER_ARGS)"
set +e
host --driver "Vantor Calyx 32" --seconds "$seconds" --channels "$channels" \
     --compare-wav-dir "$captures" --stop-player | tee "$demo/host-report.txt"
status=${PIPESTATUS[0]}
set -e
# The host tool fails its report when a block reached no player; the demo
# holds that check to be there and passed, not merely absent.
if ! tr -d '\r' < "$demo/host-report.txt" | grep -Eq '^ +ok +every block delivered'; then
  echo "The host tool's report does not show that every block reached the player"
  [ "$status" -ne 0 ] || status=1
fi

echo
if [ -f "$demo/player.log" ]; then
  # Only a player started from the host's environment knows where to log.
  echo "== The driver started the installed player; its log ($demo/player.log):"
  tr -d '\r' < "$demo/player.log"
else
  echo "== The installed player was not started (no $demo/player.log)"
  [ "$status" -ne 0 ] || status=1
fi

wav="$(ls -t "$demo"/captures/stream-*.wav 2>/dev/null | head -n 1 || true)"
echo
if [ -z "$wav" ]; then
  echo "== No capture was written: no spectrogram"
  [ "$status" -ne 0 ] || status=1
else
  echo "== Spectrogram of $wav"
  png="$demo/spectrogram.png"
  if ! sox --i "$wav" >/dev/null 2>&1; then
    echo "sox cannot read $wav"
    [ "$status" -ne 0 ] || status=1
  else
    sox --i "$wav" | sed -n '/Channels/,/Encoding/p'
    # Down to 8 kHz, so the tones (220 Hz x channel) fill the picture.
    sox "$wav" -n rate 8k spectrogram -x 800 -Y 1600 \
        -t "asiohost: ${channels} channels, ${seconds} s through Vantor Calyx 32 ($dll_name)" -o "$png"
    echo "Written: $png"
  fi
fi

echo
if [ "$status" -eq 0 ]; then
  echo "Demo ($1-bit, $dll_name): ok"
else
  echo "Demo ($1-bit, $dll_name): FAILED (status $status)"
fi
exit "$status"
)
}

overall=0
for b in $bits; do
  status=0
  demo_one "$b" || status=$?
  [ "$overall" -ne 0 ] || overall=$status
  echo
done
if [ "$overall" -eq 0 ]; then
  echo "Demo: ok ($(echo "$bits" | sed 's/ /-bit and /')-bit)"
else
  echo "Demo: FAILED (status $overall)"
fi
exit "$overall"
