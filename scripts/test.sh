#!/usr/bin/env bash
# The test command: set-up, build, then every test suite of both builds: the
# 32-bit build's under 32-bit Wine, the 64-bit build's under WoW64 Wine, where
# its programs stream to the 32-bit reference player. Each suite runs in a
# fresh copy of its build's prefix (build/wineprefix, build64/wineprefix) under
# a server of its own (cmake/wine-run.sh.in), so the suites of a build run side
# by side, and the two builds' CTest runs run at the same time. The release
# checks (scripts/check-release.sh) run beside them: the build types
# (scripts/check-build-types.sh) from the start, at idle priority, since the
# suites time what they run and a compile must not take their processors; the
# installer's round trip (scripts/install-test.sh, which builds the release)
# once the suites have ended. Each part's output is kept and printed whole
# when all have ended: the build types', the round trip's, then the 32-bit
# CTest run's and the 64-bit one's, so that the closing lines are the CTest
# summaries; the command fails when any part failed.
# Arguments go to both CTest runs (e.g. -R test_driver), and then the release
# checks are skipped; VN_BITS="32" or "64" runs one build's suites. Compiles go
# through ccache, its cache the user's (~/.cache/vantor-calyx-32/ccache),
# unless CMAKE_CXX_COMPILER_LAUNCHER or CCACHE_DIR say otherwise.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VN_BUILD:-$root/build}"
build64="${VN_BUILD64:-$root/build64}"
bash "$root/scripts/bootstrap.sh"
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER="${CMAKE_C_COMPILER_LAUNCHER:-ccache}"
  export CMAKE_CXX_COMPILER_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}"
  # One cache for the user, so that a fresh clone or a clean build compiles
  # what an earlier run compiled from the cache: the paths it hashes are made
  # relative to the clone's root, and the folder a compile ran in is left out.
  export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/vantor-calyx-32/ccache}"
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-10G}"
fi
built=$SECONDS
bash "$root/scripts/build.sh"
echo "test: built in $((SECONDS - built)) s"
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

# Runs a command at idle priority: it gets the processors only while nothing
# else wants them (niceness 19 where idle scheduling is not offered).
idle() {
  if chrt --idle 0 true 2>/dev/null; then chrt --idle 0 "$@"; else nice -n 19 "$@"; fi
}

start() { # <name> <command...>: a part in the background, its output kept
  local name="$1"
  shift
  ("$@") >"$out/$name" 2>&1 &
  parts+=("$name")
  pids+=($!)
}

# wait_for <first part> <last part>: waits for the parts between the two (by
# their index); the status is 1 when one failed.
wait_for() {
  local i
  for ((i = $1; i <= $2; ++i)); do wait "${pids[$i]}" || status=1; done
}

status=0
release=false
[ $# -eq 0 ] && release=true
if $release; then start build-types idle bash "$root/scripts/check-build-types.sh"; fi
suites_from=${#parts[@]}
if [[ " $bits " == *" 32 "* ]]; then start win32 run_suites "$build" win32 "$@"; fi
if [[ " $bits " == *" 64 "* ]]; then start win64 run_suites "$build64" win64 "$@"; fi
echo "test: ${parts[*]} running side by side$($release && echo ", then install-test"); each one's output follows when all have ended"
wait_for "$suites_from" $((${#parts[@]} - 1))
if $release; then
  start install-test bash "$root/scripts/install-test.sh"
  wait_for 0 0
  wait_for $((${#parts[@]} - 1)) $((${#parts[@]} - 1))
fi
pids=()
# The release checks' output first, the CTest runs' last.
if $release; then cat "$out/build-types" "$out/install-test"; fi
for name in win32 win64; do [ ! -f "$out/$name" ] || cat "$out/$name"; done
exit "$status"
