#!/usr/bin/env bash
# Shared Wine settings, sourced by the scripts and the CTest wrapper.
# VN_BUILD_DIR names the build folder; the prefix lives inside it.
# VN_WINEARCH is the prefix's bitness: win32 (the 32-bit build, the default) or
# win64 (the 64-bit build: a WoW64 prefix, where 32-bit programs run too).
: "${VN_BUILD_DIR:=${VN_BUILD_DIR_DEFAULT:-$(pwd)}}"
export WINEPREFIX="${VN_WINEPREFIX:-$VN_BUILD_DIR/wineprefix}"
# An existing prefix keeps the bitness it was made with.
if [ -z "${VN_WINEARCH:-}" ] && grep -qs '^#arch=win64' "$WINEPREFIX/system.reg"; then
  VN_WINEARCH=win64
fi
export WINEARCH="${VN_WINEARCH:-win32}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

# Creates the prefix once (of WINEARCH's bitness, no Mono/Gecko add-ons), then
# applies the project's settings, again whenever they change: the null
# graphics driver, so that windows exist without an X display, and no crash
# dialog, so that a crashing program prints its backtrace and ends instead of
# waiting for a debugger user.
VN_WINE_SETTINGS_VERSION=2
vn_wine_prefix_init() {
  [ -f "$WINEPREFIX/.vn-settings-$VN_WINE_SETTINGS_VERSION" ] && return 0
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    [ -f "$WINEPREFIX/.vn-settings-$VN_WINE_SETTINGS_VERSION" ] && exit 0
    if [ ! -f "$WINEPREFIX/.vn-ready" ]; then
      wineboot -i >/dev/null 2>&1 || { echo "wineboot failed" >&2; exit 1; }
      touch "$WINEPREFIX/.vn-ready"
    fi
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 || exit 1
    wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1 || exit 1
    # The settings are read at process start: restart the server.
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    touch "$WINEPREFIX/.vn-settings-$VN_WINE_SETTINGS_VERSION"
  ) 9>"$WINEPREFIX.lock"
}

# The warm-up starts Wine's own services (desktop, device and RPC services)
# with their output closed, so they never hold a test runner's pipes open.
vn_wine_server_start() {
  vn_wine_prefix_init || return 1
  # An already running server (left by an earlier run) answers non-zero: keep it.
  wineserver -p >/dev/null 2>&1 || true
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}
# Stops the server of this prefix only (and every program still running in it).
vn_wine_server_stop() { wineserver -k >/dev/null 2>&1 || true; wineserver -w >/dev/null 2>&1 || true; }
