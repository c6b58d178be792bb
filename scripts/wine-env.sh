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
# The marker names the Wine version too: after an upgrade Wine updates the
# prefix on its next start, which happens here, under the lock, and not in the
# copies the suites run in (whose DLL folders are this prefix's files).
VN_WINE_SETTINGS_VERSION="2-$(wine --version 2>/dev/null | tr -c 'A-Za-z0-9.\n-' '_')"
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

# Points WINEPREFIX at a fresh copy of the build's prefix for one test suite:
# VN_BUILD_DIR/prefixes/NAME, made again for every run from the prefix above
# (created first when missing), so that the suite has a server of its own (its
# own pipe namespace, registry and named objects) and starts from the same
# state every time. Copying is far cheaper than creating a prefix. Windows'
# DLL folders (system32, syswow64, winsxs: nearly all of a prefix's size) are
# hard links to the build prefix's files, which no suite writes; every other
# file is a copy of its own. The copy is taken under a shared lock, so never
# while the prefix is being created or updated.
vn_wine_suite_prefix() { # <name>
  local name="$1" template="$WINEPREFIX"
  case "$name" in
    '' | *[!A-Za-z0-9_.-]* | .*) echo "wine-env: not a suite prefix name: '$name'" >&2; return 1 ;;
  esac
  vn_wine_prefix_init || return 1
  local copy="$VN_BUILD_DIR/prefixes/$name"
  # A server left running in an old copy (a run that was killed) goes first.
  if [ -d "$copy" ]; then
    WINEPREFIX="$copy" wineserver -k >/dev/null 2>&1 || true
    WINEPREFIX="$copy" wineserver -w >/dev/null 2>&1 || true
    rm -rf "$copy"
  fi
  mkdir -p "$VN_BUILD_DIR/prefixes"
  (
    flock -s 9
    cp -a --link "$template" "$copy" &&
      cd "$copy" &&
      find . -type f -not -path './drive_c/windows/system32/*' -not -path './drive_c/windows/syswow64/*' \
        -not -path './drive_c/windows/winsxs/*' -exec sh -c \
        'for f; do cp -p "$f" "$f.vn-copy" && mv -f "$f.vn-copy" "$f" || exit 1; done' sh {} +
  ) 9>"$template.lock" || { echo "wine-env: the prefix copy $copy failed" >&2; return 1; }
  export WINEPREFIX="$copy"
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
