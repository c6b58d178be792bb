#!/usr/bin/env bash
# Installs what is missing, then configures and builds both products: the
# 32-bit (i686) build into build/ and the 64-bit (x86_64) build into build64/.
# The 64-bit build takes the 32-bit reference player from build/bin (the
# player stays a 32-bit program), so the 32-bit build comes first.
# VN_BUILD and VN_BUILD64 move the two folders; VN_BITS="32" or "64" builds
# one only (the 64-bit one still needs the 32-bit player built).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/bootstrap.sh"
build="${VN_BUILD:-$root/build}"
build64="${VN_BUILD64:-$root/build64}"
jobs="${VN_JOBS:-$(nproc)}"
bits="${VN_BITS:-32 64}"

if [[ " $bits " == *" 32 "* || ! -f "$build/bin/Calyx 32.exe" ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j"$jobs" -- --no-print-directory
fi
if [[ " $bits " == *" 64 "* ]]; then
  cmake -S "$root" -B "$build64" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
        -DVN_PLAYER32_DIR="$build/bin" >/dev/null
  cmake --build "$build64" -j"$jobs" -- --no-print-directory
fi
