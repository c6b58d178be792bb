#!/usr/bin/env bash
# Installs the cross toolchains (i686 and x86_64), 32-bit and 64-bit Wine and
# the tools the build, the tests, the release and the installer's pictures need.
# Safe to run again: it does nothing when everything is already present.
set -euo pipefail

need=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

command -v i686-w64-mingw32-g++-posix >/dev/null 2>&1 || need+=(g++-mingw-w64-i686-posix)
command -v i686-w64-mingw32-objdump >/dev/null 2>&1 || need+=(binutils-mingw-w64-i686)
command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || need+=(g++-mingw-w64-x86-64-posix)
command -v x86_64-w64-mingw32-objdump >/dev/null 2>&1 || need+=(binutils-mingw-w64-x86-64)
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v make >/dev/null 2>&1 || need+=(make)
# The test command compiles through ccache, its cache the user's.
command -v ccache >/dev/null 2>&1 || need+=(ccache)
# pgrep: the test command ends what it started when it is interrupted.
command -v pgrep >/dev/null 2>&1 || need+=(procps)
command -v sox >/dev/null 2>&1 || need+=(sox)
command -v makensis >/dev/null 2>&1 || need+=(nsis)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
# The JUCE test host: JUCE's module sources (no dependencies of their own);
# Debian's package leaves out JUCE's bundled zlib, so the cross zlib comes too.
[ -f /usr/share/juce/modules/juce_audio_devices/juce_audio_devices.cpp ] || need+=(juce-modules-source-data)
[ -f /usr/i686-w64-mingw32/lib/libz.a ] && [ -f /usr/x86_64-w64-mingw32/lib/libz.a ] || need+=(libz-mingw-w64-dev)
command -v wine >/dev/null 2>&1 || need+=(wine)
have_pkg wine32:i386 || need+=(wine32:i386)
# The 64-bit side runs in a WoW64 prefix: 64-bit Wine beside the 32-bit one.
have_pkg wine64 || need+=(wine64)
# The release signs with osslsigncode; the installer's pictures are taken on a
# virtual X screen (Xvfb), walked with xdotool and saved with ImageMagick.
command -v osslsigncode >/dev/null 2>&1 || need+=(osslsigncode)
command -v openssl >/dev/null 2>&1 || need+=(openssl)
command -v Xvfb >/dev/null 2>&1 || need+=(xvfb)
command -v xdotool >/dev/null 2>&1 || need+=(xdotool)
command -v import >/dev/null 2>&1 || need+=(imagemagick)
# Wine's own fonts: the glyphs of a window's caption buttons in the pictures.
have_pkg fonts-wine || need+=(fonts-wine)

if [ ${#need[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
echo "bootstrap: installed ${need[*]}"
