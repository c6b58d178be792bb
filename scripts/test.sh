#!/usr/bin/env bash
# The test command: set-up, build, then every test suite under 32-bit Wine.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh"
export VN_BUILD_DIR="${VN_BUILD:-$root/build}"
# shellcheck source=wine-env.sh
source "$root/scripts/wine-env.sh"
vn_wine_server_start
trap vn_wine_server_stop EXIT
jobs=${VN_JOBS:-$(nproc)}; [ "$jobs" -gt 8 ] && jobs=8
ctest --test-dir "$VN_BUILD_DIR" --output-on-failure --timeout 600 -j"$jobs" "$@"
if [ $# -eq 0 ]; then bash "$root/scripts/check-release.sh"; fi
