#!/usr/bin/env bash
# Every build type compiles: configures and builds Debug, Release and
# MinSizeRel (the test command's own build is RelWithDebInfo) of both
# products, each into its own folder under its build folder (VN_BITS="32"
# or "64" checks one), with warnings as errors as always.
# Builds everything (the DLL, the programs and the test programs); runs nothing.
# The three types build side by side (each type's 64-bit build after its
# 32-bit one, whose player it takes); their lines are printed type by type
# once all have ended.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VN_BUILD:-$root/build}"
jobs="${VN_JOBS:-$(nproc)}"
build64="${VN_BUILD64:-$root/build64}"
types=(${VN_BUILD_TYPES:-Debug Release MinSizeRel})
bits="${VN_BITS:-32 64}"

# build_type <folder> <type> <label> [cmake arguments...]
build_type() {
  local dir="$1" type="$2" label="$3"
  shift 3
  local start=$SECONDS
  mkdir -p "$(dirname "$dir")"
  if ! { cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null &&
         cmake --build "$dir" -j"$jobs" -- --no-print-directory >"$dir.log" 2>&1; }; then
    grep -E -B2 -A6 "error|warning" "$dir.log" | head -n 60 >&2 || true
    echo "build types: $label FAILED (log: $dir.log)" >&2
    exit 1
  fi
  echo "build types: $label ok ($((SECONDS - start)) s)"
}

# check_type <type>: both products of one type, in a subshell of its own.
check_type() (
  local type="$1"
  if [[ " $bits " == *" 32 "* ]]; then
    build_type "$build/build-types/$type" "$type" "$type"
  fi
  # The 64-bit build of each type streams to the 32-bit player of the same type.
  if [[ " $bits " == *" 64 "* ]]; then
    [ -f "$build/build-types/$type/bin/Calyx 32.exe" ] ||
      build_type "$build/build-types/$type" "$type" "$type"
    build_type "$build64/build-types/$type" "$type" "$type (64-bit)" \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
      -DVN_PLAYER32_DIR="$build/build-types/$type/bin"
  fi
)

out="$(mktemp -d)"
pids=()
# Ends a process and everything it started, children first.
end_tree() {
  local child
  for child in $(pgrep -P "$1" 2>/dev/null); do end_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
# An interrupted check ends what it started.
trap 'for pid in "${pids[@]}"; do end_tree "$pid"; done; rm -rf "$out"' EXIT
for type in "${types[@]}"; do
  check_type "$type" >"$out/$type" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!types[@]}"; do
  wait "${pids[$i]}" || status=1
  cat "$out/${types[$i]}"
done
pids=()
exit "$status"
