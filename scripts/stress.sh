#!/usr/bin/env bash
# The stress command (not part of the test run): a short storm of starts and
# stops while every core is busy. The driver, installed beside the reference
# player in a scratch folder of the build, is loaded by vn_storm, which starts
# the player (through the driver's launch), then runs rounds of init,
# createBuffers, start, a short stream, stop, disposeBuffers and Release,
# timing each call. It runs once at the machine's own load, then under
# stress-ng with twice as many busy workers as cores; after each storm the
# host tool's --stop-player is timed. Each storm prints every round and the
# longest start, stop, disposeBuffers and Release; the closing lines hold the
# longest of the loaded storm.
# Usage: bash scripts/stress.sh [rounds]   (default 20; VN_BITS=64 for the
# 64-bit driver in a WoW64 prefix)
# Exit status: 0 when every start succeeded in both storms.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
rounds="${1:-20}"
case "$rounds" in
  ''|*[!0-9]*) echo "usage: bash scripts/stress.sh [rounds]" >&2; exit 2 ;;
esac
command -v stress-ng >/dev/null || { echo "stress-ng is not installed (apt-get install stress-ng)" >&2; exit 2; }
bits="${VN_BITS:-32}"
if [ "$bits" = 64 ]; then
  VN_BITS=64 bash "$root/scripts/build.sh"
  export VN_BUILD_DIR="${VN_BUILD64:-$root/build64}" VN_WINEARCH=win64
  dll=VantorCalyx64.dll
else
  VN_BITS=32 bash "$root/scripts/build.sh"
  export VN_BUILD_DIR="${VN_BUILD:-$root/build}"
  dll=VantorCalyx32.dll
fi
# shellcheck source=wine-env.sh
source "$root/scripts/wine-env.sh"

bin="$VN_BUILD_DIR/bin"
install="$VN_BUILD_DIR/stress/Calyx"
rm -rf "$VN_BUILD_DIR/stress"
mkdir -p "$install/Drivers"
cp "$bin/Calyx 32.exe" "$install/"
cp "$bin/$dll" "$install/Drivers/"
export VN_REFPLAYER_ARGS="--no-wav --log \"$(winepath -w "$VN_BUILD_DIR/stress/player.log")\""

load_pid=""
finish() {
  if [ -n "$load_pid" ]; then kill "$load_pid" 2>/dev/null || true; wait "$load_pid" 2>/dev/null || true; fi
  vn_wine_server_stop
}
vn_wine_server_start
trap finish EXIT

wine "$bin/asiohost.exe" --list --stop-player >/dev/null 2>&1 || true

# One storm and the player's stop after it; its rounds go to $1.
storm() {
  local log="$1" status=0 began ended
  wine "$bin/vn_storm.exe" --dll "$(winepath -w "$install/Drivers/$dll")" --rounds "$rounds" \
       | tr -d '\r' | tee "$log" || status=$?
  began=$(date +%s%N)
  wine "$bin/asiohost.exe" --list --stop-player >/dev/null 2>&1 || true
  ended=$(date +%s%N)
  echo "--stop-player: $(( (ended - began) / 1000000 )) ms" | tee -a "$log"
  return "$status"
}

status=0
echo "== at the machine's own load (load average $(cut -d' ' -f1 /proc/loadavg))"
storm "$VN_BUILD_DIR/stress/quiet.txt" || status=1

workers=$(( 2 * $(nproc) ))
echo "== under stress-ng --cpu $workers"
# The timeout ends the load even if this script is killed.
stress-ng --cpu "$workers" --timeout 600 --quiet &
load_pid=$!
# The load is there at once; the load average printed lags behind it.
sleep 5
echo "load average $(cut -d' ' -f1 /proc/loadavg)"
storm "$VN_BUILD_DIR/stress/loaded.txt" || status=1
echo "load average $(cut -d' ' -f1 /proc/loadavg)"
kill "$load_pid" 2>/dev/null || true
wait "$load_pid" 2>/dev/null || true
load_pid=""

echo "== longest under load"
grep -E '^longest|^starts failed|^--stop-player' "$VN_BUILD_DIR/stress/loaded.txt"
exit "$status"
