#!/usr/bin/env bash
# A virtual X screen for the scripts that take pictures of the driver's and
# the installer's windows, sourced by them. vn_xvfb_start DIR starts Xvfb on a
# display number it picks itself (written to DIR/display, its output to
# DIR/xvfb.log) and exports DISPLAY; it fails when no display came within
# 10 s. vn_xvfb_stop ends the server it started.
xvfb_pid=""
vn_xvfb_start() {
  local dir="$1"
  exec 5>"$dir/display"
  Xvfb -displayfd 5 -screen 0 1024x768x24 -br -nolisten tcp >"$dir/xvfb.log" 2>&1 &
  xvfb_pid=$!
  exec 5>&-
  for _ in $(seq 100); do [ -s "$dir/display" ] && break; sleep 0.1; done
  [ -s "$dir/display" ] || return 1
  export DISPLAY=":$(head -n 1 "$dir/display")"
}
vn_xvfb_stop() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  xvfb_pid=""
}
