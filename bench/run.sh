#!/usr/bin/env bash
# Builds and runs every benchmark of both builds, each under its own Wine
# prefix: the 32-bit build's (build/) in the 32-bit prefix, then the 64-bit
# build's (build64/) in the WoW64 prefix, where the driver benchmark's 64-bit
# driver streams to the 32-bit reference player. Each prints its ratios,
# measured side by side in one run. Not part of the test run.
# Usage: bash bench/run.sh [strings|pipe|driver|relink ...]   (default: all four)
# VN_BITS="32" or "64" runs one build's benchmarks only.
#
# Every benchmark runs and prints every row, whatever the ones before came to.
# A row with a goal ends with "(goal met: SECTION/ROW)" or "(goal missed:
# SECTION/ROW)" (bench/BenchOutcome.h); each missed row is measured a second
# time (its benchmark run again with SECTION) before it is called missed, since
# a shared machine misses a timing goal by noise now and then, and the two runs'
# rows are printed one above the other: their spread. The closing line lists
# the goals missed in both runs and the benchmarks that did not run through
# (exit code 2, or a crash); the script then exits non-zero. A goal missed once
# and met on the second run is listed as noise.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh"
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(strings pipe driver relink)
bits="${VN_BITS:-32 64}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
# One line per finding, for the closing line: "missed|noise|failed TEXT".
findings="$out/findings"
: >"$findings"

# run_one <name> <output file> [section]: one run, its output shown as it comes
# and kept; answers the benchmark's exit code.
run_one() {
  local name="$1" file="$2" code
  shift 2
  set +e
  (cd "$VN_BUILD_DIR/bin" && wine "./bench_$name.exe" "$@") 2>&1 | tee "$file"
  code=${PIPESTATUS[0]}
  set -e
  return "$code"
}

# bench <name> <arch>: the benchmark, then a second run of each section whose
# rows it missed, and what the rows came to.
bench() {
  local name="$1" arch="$2" code=0 id section row again
  local first="$out/$arch-$name"
  echo "== bench_$name ($arch)"
  run_one "$name" "$first" || code=$?
  echo
  [ "$code" -le 1 ] || echo "failed bench_$name ($arch): exit code $code" >>"$findings"
  local ids
  ids="$(grep -o '(goal missed: [^)]*)' "$first" | sed 's/^(goal missed: //; s/)$//' | awk '!seen[$0]++')" || true
  if [ -z "$ids" ]; then
    [ "$code" -ne 1 ] || echo "failed bench_$name ($arch): exit code 1 without a row that missed its goal" >>"$findings"
    return 0
  fi
  for section in $(printf '%s\n' "$ids" | cut -d/ -f1 | awk '!seen[$0]++'); do
    echo "== bench_$name $section ($arch), again: a goal row of it was missed"
    code=0
    run_one "$name" "$out/$arch-$name-$section" "$section" || code=$?
    echo
    [ "$code" -le 1 ] || echo "failed bench_$name $section ($arch), the second run: exit code $code" >>"$findings"
  done
  while IFS= read -r id; do
    section="${id%%/*}"
    row="$(grep -F "(goal missed: $id)" "$first" | head -n 1)"
    again="$(grep -F -e "(goal met: $id)" -e "(goal missed: $id)" "$out/$arch-$name-$section" | head -n 1)" || true
    if [[ "$again" == *"(goal met: $id)"* ]]; then
      echo "bench_$name $id ($arch): missed, then met on the second run (noise); the two runs:"
      echo "noise bench_$name $id ($arch)" >>"$findings"
    else
      echo "bench_$name $id ($arch): missed in both runs; the two runs:"
      echo "missed bench_$name $id ($arch)" >>"$findings"
    fi
    echo "  $row"
    echo "  ${again:-(not measured again)}"
  done <<<"$ids"
  echo
}

run_benchmarks() { # <build folder> <win32|win64>
  (
    export VN_BUILD_DIR="$1" VN_WINEARCH="$2"
    # shellcheck source=../scripts/wine-env.sh
    source "$root/scripts/wine-env.sh"
    vn_wine_server_start
    trap vn_wine_server_stop EXIT
    for name in "${names[@]}"; do
      bench "$name" "$2"
    done
  )
}

if [[ " $bits " == *" 32 "* ]]; then
  run_benchmarks "${VN_BUILD:-$root/build}" win32
fi
if [[ " $bits " == *" 64 "* ]]; then
  run_benchmarks "${VN_BUILD64:-$root/build64}" win64
fi

list() { { grep "^$1 " "$findings" || true; } | cut -d' ' -f2- | paste -sd ';' | sed 's/;/; /g'; }
missed="$(list missed)" noise="$(list noise)" failed="$(list failed)"
line="bench:"
[ -z "$missed" ] || line+=" goals missed: $missed."
[ -z "$failed" ] || line+=" did not run through: $failed."
[ -n "$missed$failed" ] || line+=" every goal met."
[ -z "$noise" ] || line+=" Missed once and met on the second run (noise): $noise."
echo "$line"
[ -z "$missed$failed" ]
