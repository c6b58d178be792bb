#!/usr/bin/env bash
# Signs one Windows file (a DLL or a program) in place with Authenticode:
#   VN_SIGN_PFX=<certificate and key, PKCS#12> VN_SIGN_PASSWORD_FILE=<its password>
#   [VN_SIGN_TIMESTAMP_URL=<RFC 3161 time-stamp server>] bash scripts/sign.sh <file>
# The password is read from its file by osslsigncode itself, so it never
# stands on a command line. A file signed before (a build output an earlier
# release signed) loses that signature first, so it carries one.
set -euo pipefail
file="${1:?usage: sign.sh <file>}"
fail() { echo "sign: FAILED: $*" >&2; exit 1; }
[ -f "$file" ] || fail "no file $file"
[ -f "${VN_SIGN_PFX:-}" ] || fail "VN_SIGN_PFX names no file ('${VN_SIGN_PFX:-}')"
[ -f "${VN_SIGN_PASSWORD_FILE:-}" ] || fail "VN_SIGN_PASSWORD_FILE names no file ('${VN_SIGN_PASSWORD_FILE:-}')"
args=(sign -pkcs12 "$VN_SIGN_PFX" -readpass "$VN_SIGN_PASSWORD_FILE" -h sha256 -n "Vantor Calyx 32")
[ -z "${VN_SIGN_TIMESTAMP_URL:-}" ] || args+=(-ts "$VN_SIGN_TIMESTAMP_URL")
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
source_file="$file"
if osslsigncode extract-signature -in "$file" -out "$tmp/old.p7" >/dev/null 2>&1; then
  osslsigncode remove-signature -in "$file" -out "$tmp/unsigned" >/dev/null || fail "the old signature of $file could not be removed"
  source_file="$tmp/unsigned"
fi
out="$(osslsigncode "${args[@]}" -in "$source_file" -out "$tmp/signed" 2>&1)" || fail "$file was not signed: $out"
# Written over the file's bytes (not moved), so the file keeps its inode and mode.
cat "$tmp/signed" >"$file"
