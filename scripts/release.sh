#!/usr/bin/env bash
# The release command. On a fresh machine: set-up, a Release build, the ZIP
# (CPack) and the installer (makensis), in build/build-types/Release/package/.
# The 64-bit DLL and host tool are carried when the 64-bit build folder
# (VN_BUILD64, default build64/) holds them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/bootstrap.sh"
build="${VN_BUILD:-$root/build}/build-types/Release"
jobs="${VN_JOBS:-$(nproc)}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVN_BUILD64="${VN_BUILD64:-$root/build64}" >/dev/null
cmake --build "$build" -j"$jobs" -- --no-print-directory >/dev/null
# A fresh package folder: the ZIP and the installer are the only files in it.
rm -rf "$build/package"
cmake --build "$build" --target installer -- --no-print-directory >/dev/null
(cd "$build" && cpack -G ZIP >/dev/null)
echo "Release packages:"
for file in "$build"/package/*.zip "$build"/package/*-setup.exe; do
  printf '  %s (%s bytes)\n' "$file" "$(stat -c %s "$file")"
done
echo "Contents of the ZIP:"
cmake -E tar tf "$build"/package/*.zip | sed 's/^/  /'
