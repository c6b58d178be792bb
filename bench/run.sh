#!/usr/bin/env bash
# Builds and runs every benchmark of both builds, each under its own Wine
# prefix: the 32-bit build's (build/) in the 32-bit prefix, then the 64-bit
# build's (build64/) in the WoW64 prefix, where the driver benchmark's 64-bit
# driver streams to the 32-bit reference player. Each prints its ratios,
# measured side by side in one run. Not part of the test run.
# Usage: bash bench/run.sh [strings|pipe|driver|relink ...]   (default: all four)
# VN_BITS="32" or "64" runs one build's benchmarks only.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh"
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(strings pipe driver relink)
bits="${VN_BITS:-32 64}"

run_benchmarks() { # <build folder> <win32|win64>
  (
    export VN_BUILD_DIR="$1" VN_WINEARCH="$2"
    # shellcheck source=../scripts/wine-env.sh
    source "$root/scripts/wine-env.sh"
    vn_wine_server_start
    trap vn_wine_server_stop EXIT
    for name in "${names[@]}"; do
      echo "== bench_$name ($2)"
      (cd "$VN_BUILD_DIR/bin" && wine "./bench_$name.exe")
      echo
    done
  )
}

if [[ " $bits " == *" 32 "* ]]; then
  run_benchmarks "${VN_BUILD:-$root/build}" win32
fi
if [[ " $bits " == *" 64 "* ]]; then
  run_benchmarks "${VN_BUILD64:-$root/build64}" win64
fi
