#!/usr/bin/env bash
# The soak command (not part of the test run): 16 channels x 512 frames x
# 48 kHz through the installed, registered driver for the given time (default
# 600 s) with the reference player pacing; the driver starts the player, as
# in the demo. vn_soak prints blocks sent, blocks the player received, blocks
# lost, whether the capture matches bit for bit, this host's handles and
# private bytes at the start and the end of the stream, and the longest gap
# between callbacks. The capture (about 3 MiB a second) is deleted afterwards
# unless VN_SOAK_KEEP=1.
# Usage: bash scripts/soak.sh [seconds]
# Exit status: vn_soak's (0 when no block was lost and the capture matches).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-600}"
case "$seconds" in
  ''|*[!0-9]*) echo "usage: bash scripts/soak.sh [seconds]" >&2; exit 2 ;;
esac
bash "$root/scripts/build.sh"
export VN_BUILD_DIR="${VN_BUILD:-$root/build}"
# shellcheck source=wine-env.sh
source "$root/scripts/wine-env.sh"

bin="$VN_BUILD_DIR/bin"
install="$VN_BUILD_DIR/install/Calyx"
soak="$VN_BUILD_DIR/soak"

rm -rf "$soak"
mkdir -p "$install/Drivers" "$soak/captures"
cp "$bin/Calyx 32.exe" "$install/"
cp "$bin/VantorCalyx32.dll" "$install/Drivers/"

vn_wine_server_start
trap vn_wine_server_stop EXIT

# The driver starts the installed player with the switches below: no other
# player may run.
if ! wine "$bin/asiohost.exe" --list --stop-player | tail -n 1; then
  echo "A player still runs and cannot be closed."
  exit 1
fi
wine regsvr32 /s "$(winepath -w "$install/Drivers/VantorCalyx32.dll")"

captures="$(winepath -w "$soak/captures")"
export VN_REFPLAYER_ARGS="--wav-dir \"$captures\" --log \"$(winepath -w "$soak/player.log")\""

status=0
wine "$bin/vn_soak.exe" --seconds "$seconds" --channels 16 --buffer 512 --rate 48000 \
     --wav-dir "$captures" || status=$?
wine "$bin/asiohost.exe" --list --stop-player | tail -n 1 || true
if [ "${VN_SOAK_KEEP:-0}" != 1 ]; then
  rm -f "$soak"/captures/stream-*.wav
fi
exit "$status"
