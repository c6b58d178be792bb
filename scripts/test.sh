#!/usr/bin/env bash
# The test command: set-up, build, then every test suite twice: the 32-bit
# build's under 32-bit Wine (build/wineprefix), then the 64-bit build's under
# a WoW64 prefix (build64/wineprefix), where its programs stream to the 32-bit
# reference player. Arguments go to both CTest runs (e.g. -R test_driver);
# VN_BITS="32" or "64" runs one of them. The closing lines are the CTest
# summaries; the command fails when either run failed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh"
jobs=${VN_JOBS:-$(nproc)}; [ "$jobs" -gt 8 ] && jobs=8
bits="${VN_BITS:-32 64}"

# One run in a subshell: its own prefix, its own server, stopped at the end.
run_suite() { # <build folder> <win32|win64> <ctest arguments...>
  local dir="$1" arch="$2"
  shift 2
  (
    export VN_BUILD_DIR="$dir" VN_WINEARCH="$arch"
    # shellcheck source=wine-env.sh
    source "$root/scripts/wine-env.sh"
    vn_wine_server_start
    trap vn_wine_server_stop EXIT
    echo "== ${arch}: $dir"
    ctest --test-dir "$VN_BUILD_DIR" --output-on-failure --timeout 600 -j"$jobs" "$@"
  )
}

# The release checks (every build type compiles; the installer round trip in
# fresh prefixes) run first, so that the suites' summaries close the output.
status=0
if [ $# -eq 0 ]; then bash "$root/scripts/check-release.sh" || status=1; fi
if [[ " $bits " == *" 32 "* ]]; then
  run_suite "${VN_BUILD:-$root/build}" win32 "$@" || status=1
fi
if [[ " $bits " == *" 64 "* ]]; then
  run_suite "${VN_BUILD64:-$root/build64}" win64 "$@" || status=1
fi
exit "$status"
