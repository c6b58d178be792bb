#!/usr/bin/env bash
# The demo command: set-up and build, then register the driver in the build's
# Wine prefix and let the host tool list the ASIO drivers and print what
# "Vantor Calyx 32" reports. The driver stays registered in that prefix.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh"
export VN_BUILD_DIR="${VN_BUILD:-$root/build}"
# shellcheck source=wine-env.sh
source "$root/scripts/wine-env.sh"
vn_wine_server_start
trap vn_wine_server_stop EXIT

bin="$VN_BUILD_DIR/bin"
dll="$(winepath -w "$bin/VantorCalyx32.dll")"
echo "Registering $dll"
wine regsvr32 /s "$dll"
wine "$bin/asiohost.exe" --driver "Vantor Calyx 32"
