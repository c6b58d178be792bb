#!/usr/bin/env bash
# The test command: set-up, build, then every test suite of both builds: the
# 32-bit build's under 32-bit Wine, the 64-bit build's under WoW64 Wine, where
# its programs stream to the 32-bit reference player. Each suite runs in a
# fresh copy of its build's prefix (build/wineprefix, build64/wineprefix) under
# a server of its own (cmake/wine-run.sh.in), so the suites of a build run side
# by side, and the two builds' CTest runs run at the same time, beside the
# release checks (scripts/check-release.sh). Each part's output is kept and
# printed whole when all have ended: the release checks', then the 32-bit
# CTest run's, then the 64-bit one's, so that the closing lines are the CTest
# summaries; the command fails when any part failed.
# Arguments go to both CTest runs (e.g. -R test_driver), and then the release
# checks are skipped; VN_BITS="32" or "64" runs one build's suites. Compiles go
# through ccache, its cache in the build folder (build/ccache), unless
# CMAKE_CXX_COMPILER_LAUNCHER or CCACHE_DIR say otherwise.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VN_BUILD:-$root/build}"
build64="${VN_BUILD64:-$root/build64}"
bash "$root/scripts/bootstrap.sh"
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER="${CMAKE_C_COMPILER_LAUNCHER:-ccache}"
  export CMAKE_CXX_COMPILER_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}"
  export CCACHE_DIR="${CCACHE_DIR:-$build/ccache}" CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
fi
bash "$root/scripts/build.sh"
jobs=${VN_JOBS:-$(nproc)}
bits="${VN_BITS:-32 64}"

out="$(mktemp -d)"
parts=() pids=()
# Ends a process and everything it started, children first.
end_tree() {
  local child
  for child in $(pgrep -P "$1" 2>/dev/null); do end_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
# Whatever ends the command: the parts still running are ended, and the
# server of every suite's prefix is stopped (a suite ended past its time-out
# cannot stop its own).
finish() {
  local pid prefix
  for pid in "${pids[@]}"; do end_tree "$pid"; done
  for prefix in "$build"/prefixes/* "$build64"/prefixes/*; do
    [ -d "$prefix" ] || continue
    WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true
  done
  rm -rf "$out"
}
trap finish EXIT

# One build's CTest run: its prefix made first (the suites copy it).
run_suites() { # <build folder> <win32|win64> <ctest arguments...>
  local dir="$1" arch="$2"
  shift 2
  export VN_BUILD_DIR="$dir" VN_WINEARCH="$arch"
  # shellcheck source=wine-env.sh
  source "$root/scripts/wine-env.sh"
  vn_wine_prefix_init || return 1
  echo "== ${arch}: $dir"
  ctest --test-dir "$dir" --output-on-failure --timeout 600 -j"$jobs" "$@"
}

start() { # <name> <command...>: a part in the background, its output kept
  local name="$1"
  shift
  ("$@") >"$out/$name" 2>&1 &
  parts+=("$name")
  pids+=($!)
}

if [ $# -eq 0 ]; then start release bash "$root/scripts/check-release.sh"; fi
if [[ " $bits " == *" 32 "* ]]; then start win32 run_suites "$build" win32 "$@"; fi
if [[ " $bits " == *" 64 "* ]]; then start win64 run_suites "$build64" win64 "$@"; fi
echo "test: ${parts[*]} running side by side; each one's output follows when all have ended"
status=0
for i in "${!parts[@]}"; do
  wait "${pids[$i]}" || status=1
done
pids=()
for name in "${parts[@]}"; do cat "$out/$name"; done
exit "$status"
