#!/usr/bin/env bash
# The release checks the test command runs beside the test suites: every build
# type compiles, and the installer's round trip under Wine passes. The two run
# side by side, the build types at a lower priority, since the round trip and
# the suites time what they run; the build types' output comes first, then the
# round trip's, each whole once both have ended.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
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
nice -n 10 bash "$root/scripts/check-build-types.sh" >"$out/build-types" 2>&1 &
pids+=($!)
bash "$root/scripts/install-test.sh" >"$out/install-test" 2>&1 &
pids+=($!)
status=0
wait "${pids[0]}" || status=1
wait "${pids[1]}" || status=1
pids=()
cat "$out/build-types" "$out/install-test"
exit "$status"
