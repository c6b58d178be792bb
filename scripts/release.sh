#!/usr/bin/env bash
# The release command. On a fresh machine: set-up, then the Release builds of
# both products in folders of their own (VN_RELEASE_DIR, default
# build-release/: win32/ and win64/), made every time from the sources as they
# are and never taken from the test builds, then the ZIP (CPack) and the
# installer (makensis) in build-release/package/. It fails, saying which,
# when either bitness cannot be built or a packaged file is missing, and ends
# with every packaged file, its bitness, its version and whether it is signed.
# Signing (Authenticode, osslsigncode): with VN_SIGN_PFX naming a PKCS#12
# certificate and VN_SIGN_PASSWORD_FILE a file holding its password, the
# DLLs, the host tools, the test player, the installer and its uninstaller
# are signed (time-stamped when VN_SIGN_TIMESTAMP_URL names a server).
# Without them the release is unsigned, and says so.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/bootstrap.sh"
out="${VN_RELEASE_DIR:-$root/build-release}"
jobs="${VN_JOBS:-$(nproc)}"
build32="$out/win32"
build64="$out/win64"
package="$out/package"
mkdir -p "$out"
sign_script=""
if [ -n "${VN_SIGN_PFX:-}" ]; then
  [ -f "$VN_SIGN_PFX" ] || { echo "release: FAILED: VN_SIGN_PFX names no file: $VN_SIGN_PFX" >&2; exit 1; }
  [ -f "${VN_SIGN_PASSWORD_FILE:-}" ] ||
    { echo "release: FAILED: signing needs VN_SIGN_PASSWORD_FILE, a file holding the certificate's password" >&2; exit 1; }
  sign_script="$root/scripts/sign.sh"
fi

fail() { echo "release: FAILED: $*" >&2; exit 1; }

# build_release <label> <folder> <log> <cmake arguments...> -- <targets...>
# Configures and builds the targets the release carries (not the tests).
build_release() {
  local label="$1" dir="$2" log="$3"
  shift 3
  local args=() targets=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do args+=("$1"); shift; done
  shift
  targets=("$@")
  local start=$SECONDS
  # CPack installs without building everything first: the targets are built here.
  if ! { cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON "${args[@]}" &&
         cmake --build "$dir" -j"$jobs" --target "${targets[@]}" -- --no-print-directory; } >"$log" 2>&1; then
    grep -E -B2 -A6 "error|Error|warning" "$log" | head -n 40 >&2 || tail -n 20 "$log" >&2
    fail "the $label Release did not build (log: $log)"
  fi
  echo "release: $label Release built in $dir ($((SECONDS - start)) s)"
}

# Whether a PE file carries an Authenticode signature (osslsigncode writes
# the signature out only into a file that is not there yet).
signed() {
  local dir
  dir="$(mktemp -d)"
  if osslsigncode extract-signature -in "$1" -out "$dir/signature.p7" >/dev/null 2>&1; then echo signed
  else echo unsigned; fi
  rm -rf "$dir"
}
# The 64-bit build streams to the 32-bit player, so the 32-bit one comes first.
build_release 32-bit "$build32" "$out/win32.log" -DVN_BUILD64="$build64" -DVN_SIGN_SCRIPT="$sign_script" \
  -- VantorCalyx32 asiohost calyxsettings refplayer
build_release 64-bit "$build64" "$out/win64.log" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" -DVN_PLAYER32_DIR="$build32/bin" \
  -- VantorCalyx32 asiohost
for file in "$build32/bin/VantorCalyx32.dll" "$build32/bin/asiohost.exe" "$build32/bin/calyxsettings.exe" \
            "$build32/bin/Calyx 32.exe" \
            "$build64/bin/VantorCalyx64.dll" "$build64/bin/asiohost.exe"; do
  [ -f "$file" ] || fail "the build made no $file"
  # Signed where they are built, so the ZIP and the installer carry the
  # signed files; an unsigned release drops a signature an earlier signed
  # release left on a build output that was not built again.
  if [ -n "$sign_script" ]; then
    bash "$sign_script" "$file" || fail "$file was not signed"
  elif [ "$(signed "$file")" = signed ]; then
    rm -f "$file.unsigned"
    osslsigncode remove-signature -in "$file" -out "$file.unsigned" >/dev/null 2>&1 &&
      cat "$file.unsigned" >"$file" && rm -f "$file.unsigned" || fail "the earlier signature of $file could not be removed"
  fi
done

# A fresh package folder: the ZIP and the installer are the only files in it.
rm -rf "$package" "$build32/package"
cmake --build "$build32" --target installer -- --no-print-directory >"$out/installer.log" 2>&1 ||
  { tail -n 30 "$out/installer.log" >&2; fail "the installer was not made (log: $out/installer.log)"; }
(cd "$build32" && cpack -G ZIP >"$out/zip.log" 2>&1) ||
  { tail -n 30 "$out/zip.log" >&2; fail "the ZIP was not made (log: $out/zip.log)"; }
mkdir -p "$package"
mv "$build32"/package/*.zip "$build32"/package/*-setup.exe "$package/"

# The machine a PE file is built for, from its COFF header.
pe_bits() {
  local pe machine
  pe=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
  machine=$(od -An -tx2 -j$((pe + 4)) -N2 "$1" | tr -d ' ')
  case "$machine" in
    014c) echo 32-bit ;;
    8664) echo 64-bit ;;
    *) echo "machine $machine" ;;
  esac
}
# The file version of a PE file, from the fixed part of its version resource
# (the words after the signature FEEF04BD and the structure version).
pe_version() {
  local at
  at=$(LC_ALL=C grep -obUaP '\xBD\x04\xEF\xFE' "$1" | head -n 1 | cut -d: -f1)
  [ -n "$at" ] || { echo "none"; return; }
  local w
  read -r -a w <<<"$(od -An -tu2 -j$((at + 8)) -N8 "$1")"
  echo "${w[1]}.${w[0]}.${w[3]}.${w[2]}"
}

stage="$build32/stage"
zip="$(ls "$package"/*.zip)"
setup="$(ls "$package"/*-setup.exe)"
# The version the build gave the packages' names (project(VERSION ...)).
version="$(basename "$setup" -setup.exe)"
version="${version#VantorCalyx32-}"
echo "Release packages:"
for file in "$zip" "$setup"; do
  printf '  %s (%s bytes)\n' "$file" "$(stat -c %s "$file")"
done
echo "Packaged files (the ZIP holds them all; the installer the driver and the tools):"
status=0
declare -A seen=()
while IFS= read -r -d '' file; do
  rel="${file#"$stage"/}"
  case "$rel" in
    *.dll | *.exe)
      bits="$(pe_bits "$file")"
      ver="$(pe_version "$file")"
      sig="$(signed "$file")"
      printf '  %-40s %-7s %-9s %s\n' "$rel" "$bits" "$ver" "$sig"
      seen["$rel"]="$bits $ver"
      [ -z "$sign_script" ] || [ "$sig" = signed ] || { echo "release: $rel is not signed" >&2; status=1; }
      [ "$ver" = "$version" ] || { echo "release: $rel carries version $ver, not $version" >&2; status=1; } ;;
    *) printf '  %s\n' "$rel" ;;
  esac
done < <(find "$stage" -type f -print0 | LC_ALL=C sort -z)
# Both DLLs of both bitnesses, of one version; the ZIP holds what the layout holds.
[ "${seen[Drivers/VantorCalyx32.dll]:-}" = "32-bit $version" ] || fail "the package has no 32-bit Drivers/VantorCalyx32.dll of version $version"
[ "${seen[Drivers/VantorCalyx64.dll]:-}" = "64-bit $version" ] || fail "the package has no 64-bit Drivers/VantorCalyx64.dll of version $version"
[ "${seen[Tools/asiohost64.exe]:-}" = "64-bit $version" ] || fail "the package has no 64-bit Tools/asiohost64.exe"
zipped="$(cmake -E tar tf "$zip" | grep -v '/$' | sed 's|^[^/]*/||' | LC_ALL=C sort)"
staged="$(cd "$stage" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)"
[ "$zipped" = "$staged" ] || fail "the ZIP does not hold the release's layout: $(diff <(echo "$staged") <(echo "$zipped") || true)"
[ "$status" -eq 0 ] || fail "the packaged files do not all carry version $version, or are not all signed"
# The install text: Windows line endings, and it names every file the ZIP holds.
[ "$(LC_ALL=C grep -c $'\r$' "$stage/INSTALL.txt")" -eq "$(wc -l <"$stage/INSTALL.txt")" ] ||
  fail "INSTALL.txt has lines without a CR LF ending"
while IFS= read -r rel; do
  grep -qF "${rel//\//\\}" "$stage/INSTALL.txt" || fail "INSTALL.txt does not list $rel"
done <<<"$staged"
if [ -n "$sign_script" ]; then
  [ "$(signed "$setup")" = signed ] || fail "the installer is not signed"
  # makensis fails when signing the uninstaller fails, so it is signed inside the installer.
  echo "Signed with $(basename "$VN_SIGN_PFX")${VN_SIGN_TIMESTAMP_URL:+, time-stamped by $VN_SIGN_TIMESTAMP_URL}:"
  echo "  $(basename "$setup") signed; its uninstaller signed when makensis wrote it"
else
  echo "release: the release is UNSIGNED (no VN_SIGN_PFX given): Windows shows its installer as from an unknown publisher"
fi
echo "release: ok, version $version"
