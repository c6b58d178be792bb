#!/usr/bin/env bash
# Builds and runs every benchmark under the build's Wine prefix; each prints
# its ratios, measured side by side in one run. Not part of the test run.
# Usage: bash bench/run.sh [strings|pipe|driver ...]   (default: all three)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh"
export VN_BUILD_DIR="${VN_BUILD:-$root/build}"
# shellcheck source=../scripts/wine-env.sh
source "$root/scripts/wine-env.sh"
vn_wine_server_start
trap vn_wine_server_stop EXIT
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(strings pipe driver)
for name in "${names[@]}"; do
  echo "== bench_$name"
  (cd "$VN_BUILD_DIR/bin" && wine "./bench_$name.exe")
  echo
done
