#!/usr/bin/env bash
# Every build type compiles: configures and builds Debug, Release and
# MinSizeRel (the test command's own build is RelWithDebInfo), each into its
# own folder under the build folder, with warnings as errors as always.
# Builds everything (the DLL, the programs and the test programs); runs nothing.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VN_BUILD:-$root/build}"
jobs="${VN_JOBS:-$(nproc)}"
types=(${VN_BUILD_TYPES:-Debug Release MinSizeRel})
for type in "${types[@]}"; do
  dir="$build/build-types/$type"
  start=$SECONDS
  if ! { cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE="$type" >/dev/null &&
         cmake --build "$dir" -j"$jobs" -- --no-print-directory >"$dir.log" 2>&1; }; then
    grep -E -B2 -A6 "error|warning" "$dir.log" | head -n 60 >&2 || true
    echo "build types: $type FAILED (log: $dir.log)" >&2
    exit 1
  fi
  echo "build types: $type ok ($((SECONDS - start)) s)"
done
