#!/usr/bin/env bash
# The demo command. On a fresh machine: set-up and build; install the player
# and the driver as a user has them (the driver in the player's "Drivers"
# folder) under build/install/; register the installed driver in the build's
# Wine prefix; then the host tool streams 5 s on 8 channels with no player
# running, so the driver starts the player itself. The host tool's report is
# printed, the player's capture is compared with what was sent, a spectrogram
# of the capture is written, and the player is closed at the end.
# Exit status: the host tool's (0 when every check of its report passed).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh"
export VN_BUILD_DIR="${VN_BUILD:-$root/build}"
# shellcheck source=wine-env.sh
source "$root/scripts/wine-env.sh"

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
cp "$bin/VantorCalyx32.dll" "$install/Drivers/"
echo "Installed: $install/Calyx 32.exe"
echo "           $install/Drivers/VantorCalyx32.dll"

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
dll="$(winepath -w "$install/Drivers/VantorCalyx32.dll")"
wine regsvr32 /s "$dll"
echo "regsvr32 $dll"

# The player the driver starts gets no arguments; it reads its switches from
# this variable, which it inherits from the host through the driver.
captures="$(winepath -w "$demo/captures")"
player_log="$(winepath -w "$demo/player.log")"
export VN_REFPLAYER_ARGS="--wav-dir \"$captures\" --log \"$player_log\""

echo
echo "== Streaming ${seconds} s on ${channels} channels (VN_REFPLAYER_ARGS=$VN_REFPLAYER_ARGS)"
status=0
host --driver "Vantor Calyx 32" --seconds "$seconds" --channels "$channels" \
     --compare-wav-dir "$captures" --stop-player || status=$?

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
        -t "asiohost: ${channels} channels, ${seconds} s through Vantor Calyx 32" -o "$png"
    echo "Written: $png"
  fi
fi

echo
if [ "$status" -eq 0 ]; then
  echo "Demo: ok"
else
  echo "Demo: FAILED (status $status)"
fi
exit "$status"
