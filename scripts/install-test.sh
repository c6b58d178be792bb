#!/usr/bin/env bash
# The installer's round trip under Wine. First the release command runs on a
# clean copy of the sources (the files git knows, no build folder), so the
# installer tested is the one a fresh clone makes, signed with a throwaway
# certificate made for the run: every signature verifies against it. Then, in
# a fresh 32-bit prefix and a fresh WoW64 prefix (build/install-test/win32, .../win64):
#   - a folder where the player installs itself that holds other files but no
#     Calyx 32.exe: not taken for the player (a silent install: exit code 2);
#   - a player where it installs itself and no registry entry: a silent
#     install finds it by its Calyx 32.exe; its uninstall leaves the folder as it was;
#   - player folders A, B and C; C and A listed under the player's
#     installations key, the key's default value naming A (listed second);
#   - a registration that cannot take (the ASIO key locked against writing):
#     exit code 3 and no success text in the install log; and (32-bit
#     prefix) an ASIO entry that names another class when Setup reads the
#     registration back: exit code 3, the log says so;
#   - a silent install that finds A itself (not C), then one into B given with /D= as
#     a user types it (through a launcher that passes the command line
#     unquoted), with the host tools: B's copy is then the registered one;
#   - each path the installed README names in quotes is there;
#   - the installed host tool of each bitness lists the driver and streams 2 s
#     to the reference player with a bit-exact capture;
#   - two entries in the list of installed programs, each naming its folder;
#     B's uninstall, its pages walked as a user does: A is registered again
#     in both views and streams, the last page and the log say so, one entry
#     is left; then B installed again through Setup's pages, whose folder
#     page names A's copy and says that the registration moves;
#   - A's uninstall leaves B registered in both views and streaming;
#   - B's uninstall while a host of each bitness streams through its DLLs:
#     exit code 3010, the held files marked for removal, which a restart does,
#     and nothing unregistered before the files-in-use question was answered
#     (32-bit prefix: through its pages, whose restart choice is "later" and
#     whose details list names each removed file once);
#   - then nothing the installer wrote is left: no file, no class, ASIO or
#     uninstall entry in either registry view.
# Each prefix's wineserver is ended when its part ends.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VN_BUILD:-$root/build}"
work="$build/install-test"
jobs="${VN_JOBS:-$(nproc)}"

readonly driver_name="Vantor Calyx 32"
readonly class_path='Software\Classes\CLSID\{7D2A4C61-93E8-4B05-A1F7-6E0B5C8D2913}'
readonly class_key="HKLM\\$class_path"
readonly asio_key='HKLM\SOFTWARE\ASIO'
readonly asio_path='SOFTWARE\ASIO\Vantor Calyx 32'
readonly uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
readonly installations_key='HKLM\Software\Vantor\Orbis\Installations'
readonly pending_key='HKLM\System\CurrentControlSet\Control\Session Manager'
readonly uninstaller="Uninstall Vantor Calyx 32.exe"
readonly install_log="Vantor Calyx 32 install.log"
readonly uninstall_log="Vantor Calyx 32 uninstall.log"
readonly readme="Vantor Calyx 32 README.txt"
readonly diagnostics_doc="Vantor Calyx 32 diagnostics log.txt"
readonly success_text="was installed and registered"
# The two player folders as Windows and as Linux see them (under drive_c).
readonly player_a_win='C:\Program Files\Calyx Test'
readonly player_a_rel='Program Files/Calyx Test'
readonly player_b_win='C:\Program Files\Calyx Second'
readonly player_b_rel='Program Files/Calyx Second'
readonly player_c_win='C:\Program Files\Calyx Other'
readonly player_c_rel='Program Files/Calyx Other'
readonly exit_not_registered=3
readonly exit_restart_needed=3010

helper="$build/bin/vn_install_helper.exe"
# Built (or brought up to date) in the test build when there is one.
if [ ! -f "$helper" ] || [ -f "$build/CMakeCache.txt" ]; then
  cmake --build "$build" -j"$jobs" --target vn_install_helper -- --no-print-directory >/dev/null ||
    { echo "install test: the helper did not build" >&2; exit 1; }
fi

# A throwaway code-signing certificate for the release, in a folder of its
# own that goes when the test ends; the password is read from a file.
signing="$(mktemp -d)"
trap 'rm -rf "$signing"' EXIT
head -c 24 /dev/urandom | base64 >"$signing/password"
openssl req -x509 -newkey rsa:2048 -noenc -keyout "$signing/key.pem" -out "$signing/cert.pem" -days 2 \
  -subj "/CN=Vantor Calyx 32 test signing" -addext "extendedKeyUsage=codeSigning" \
  -addext "keyUsage=digitalSignature" >"$signing/openssl.log" 2>&1 &&
  openssl pkcs12 -export -out "$signing/cert.pfx" -inkey "$signing/key.pem" -in "$signing/cert.pem" \
    -passout file:"$signing/password" >>"$signing/openssl.log" 2>&1 ||
  { cat "$signing/openssl.log" >&2; echo "install test: no signing certificate was made" >&2; exit 1; }
rm -f "$signing/key.pem"
# FILE carries a signature made with the throwaway certificate.
verify_signed() {
  osslsigncode verify -CAfile "$signing/cert.pem" -in "$1" >"$signing/verify.log" 2>&1 ||
    { cat "$signing/verify.log" >&2; echo "install test: the signature of $1 does not verify" >&2; return 1; }
}

# The release command on a clean copy of the sources as they are.
start=$SECONDS
clone="$work/clone"
rm -rf "$clone"
mkdir -p "$clone"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$root" && git ls-files -z --cached --others --exclude-standard |
     tar --null -T - --ignore-failed-read -cf - 2>/dev/null) | tar -xf - -C "$clone"
else
  (cd "$root" && tar --exclude='./build*' -cf - .) | tar -xf - -C "$clone"
fi
VN_RELEASE_DIR="$clone/build-release" VN_SIGN_PFX="$signing/cert.pfx" VN_SIGN_PASSWORD_FILE="$signing/password" \
  VN_SIGN_TIMESTAMP_URL="" bash "$clone/scripts/release.sh" >"$work/release.log" 2>&1 ||
  { tail -n 30 "$work/release.log" >&2; echo "install test: the release command failed on a clean copy" >&2; exit 1; }
setup="$(ls "$clone"/build-release/package/VantorCalyx32-*-setup.exe)"
test_player="$clone/build-release/win32/bin/Calyx 32.exe"
# The home page the release was built with (the uninstall entry's help fields).
homepage="$(sed -n 's/^VN_HOMEPAGE_URL:STRING=//p' "$clone/build-release/win32/CMakeCache.txt")"
[ -n "$homepage" ] || { echo "install test: the release's build names no home page (VN_HOMEPAGE_URL)" >&2; exit 1; }
grep -q "Drivers/VantorCalyx64.dll .*64-bit" "$work/release.log" ||
  { cat "$work/release.log" >&2; echo "install test: the release lists no 64-bit DLL" >&2; exit 1; }
echo "install test: the release command made $(basename "$setup") ($(stat -c %s "$setup") bytes) from a clean copy in $((SECONDS - start)) s"
# Every program and DLL the release carries, and the installer, signed.
signed_count=0
while IFS= read -r -d '' file; do
  verify_signed "$file" || exit 1
  signed_count=$((signed_count + 1))
done < <(find "$clone/build-release/win32/stage" "$clone/build-release/package" \( -name '*.dll' -o -name '*.exe' \) -print0)
[ "$signed_count" -ge 6 ] || { echo "install test: only $signed_count signed files in the release" >&2; exit 1; }
grep -q "signed; its uninstaller signed" "$work/release.log" ||
  { cat "$work/release.log" >&2; echo "install test: the release's summary does not say it is signed" >&2; exit 1; }
echo "install test: the release's $signed_count programs, DLLs and installer are signed; each signature verifies"

fail() { echo "install test [$arch]: FAILED: $*" >&2; exit 1; }
note() { echo "install test [$arch]: $*"; }
# Registry reads through the prefix's own reg.exe; VIEW is 32 or 64.
reg_has() { wine reg query "$1" /reg:"$2" >/dev/null 2>&1; }
# How many lines of KEY's whole tree in VIEW match the extended regular expression.
reg_count() { { wine reg query "$1" /s /reg:"$2" 2>/dev/null || true; } | tr -d '\r' | grep -ciE -- "$3" || true; }
# One value's data (the default value when NAME is empty).
reg_value() {
  local out
  if [ -z "$2" ]; then out="$(wine reg query "$1" /ve /reg:"$3" 2>/dev/null)" || return 0
  else out="$(wine reg query "$1" /v "$2" /reg:"$3" 2>/dev/null)" || return 0; fi
  tr -d '\r' <<<"$out" | sed -n 's/^ *[^ ].*REG_[A-Z_]* *//p' | head -n 1
}
listing() { (cd "$1" && find . | LC_ALL=C sort); }
# The name of the entry in the list of installed programs whose folder is
# DRIVERS (Windows form); empty when there is none.
entry_of() {
  { wine reg query "$uninstall_key" /s /reg:32 2>/dev/null || true; } | tr -d '\r' |
    awk -v want="$1" '/^HKEY_/ { key = $0; sub(/.*\\/, "", key) }
      $1 == "InstallLocation" { v = $0; sub(/^ *InstallLocation +REG_SZ +/, "", v)
                                if (tolower(v) == tolower(want)) print key }' | head -n 1
}
# How many entries of the driver the list of installed programs holds.
entry_count() { reg_count "$uninstall_key" 32 "DisplayName +REG_SZ +$driver_name \\("; }
# The installed README of the copy in PLAYER (Linux form of the player
# folder, Windows form after it): every path it names in quotes is there,
# none of the installer's placeholders is left.
readme_paths_exist() {
  local player="$1" player_win="$2" text path rel count=0
  text="$(iconv -f UTF-16 -t UTF-8 "$player/Drivers/$readme" | tr -d '\r')" || fail "the installed README is not UTF-16 text"
  ! grep -q '@[A-Z0-9_]*@' <<<"$text" || fail "the installed README keeps a placeholder: $(grep '@[A-Z0-9_]*@' <<<"$text")"
  grep -qF "\"$player_win\\Drivers\\Tools\\asiohost.exe\" --list" <<<"$text" ||
    fail "the installed README has no whole, quoted host-tool command"
  while IFS= read -r path; do
    rel="${path#[Cc]:\\}"
    [ -e "$WINEPREFIX/drive_c/${rel//\\//}" ] || fail "the installed README names $path, which is not there"
    count=$((count + 1))
  done < <(grep -o '"[A-Za-z]:\\[^"]*"' <<<"$text" | tr -d '"' | sort -u)
  [ "$count" -ge 6 ] || fail "the installed README names only $count paths"
  if [ "$arch" = win32 ]; then
    ! grep -q "64\.dll\|asiohost64" <<<"$text" || fail "the installed README on 32-bit Windows names the 64-bit files"
  fi
  note "the installed README's $count paths are there"
}
# Runs a command line exactly as written, the way cmd.exe hands a user's
# typing on; succeeds when it exited with 0, and sets $exit_code to the
# whole code (3010 does not fit a Linux exit status).
run_as_typed() {
  local out
  exit_code=none
  out="$(VN_COMMAND_LINE="$1" wine "$helper" run | tr -d '\r')" || return 1
  exit_code="$(sed -n 's/^exit code: //p' <<<"$out")"
  [ -n "$exit_code" ] || exit_code=none
  [ "$exit_code" = 0 ]
}
# A silent uninstall of the installation in DRIVERS (Windows form) that can be
# waited for: a copy of its uninstaller runs with _?= (what the uninstaller
# itself does when started), so the exit code is the uninstall's own.
uninstall() {
  local drivers_win="$1" drivers_rel="$2"
  cp "$WINEPREFIX/drive_c/$drivers_rel/$uninstaller" "$WINEPREFIX/drive_c/uninstall-copy.exe"
  run_as_typed "C:\\uninstall-copy.exe /S _?=$drivers_win" || true
  rm -f "$WINEPREFIX/drive_c/uninstall-copy.exe"
}
# The class's server and the ASIO entry in VIEW name DLL (Windows form).
registered_as() {
  local dll="$1" view="$2" server
  server="$(reg_value "$class_key\\InprocServer32" "" "$view")"
  [ "${server,,}" = "${dll,,}" ] || fail "the $view-bit class names '$server', not $dll"
  [ "$(reg_value "$asio_key\\$driver_name" CLSID "$view")" = '{7D2A4C61-93E8-4B05-A1F7-6E0B5C8D2913}' ] ||
    fail "no ASIO entry naming the class in the $view-bit view"
}

# Runs the host tool HOST (under LOADER) for listing and a 2 s stream with a
# capture it compares with what it sent.
stream_check() {
  local loader="$1" host="$2" bits="$3"
  local captures="$WINEPREFIX/drive_c/captures$bits"
  local out
  out="$("$loader" "$host" --list 2>&1 | tr -d '\r')" || fail "$bits-bit host --list: $out"
  grep -qF "$driver_name" <<<"$out" || fail "the $bits-bit host does not list $driver_name: $out"
  mkdir -p "$captures"
  export VN_REFPLAYER_ARGS="--wav-dir \"C:\\captures$bits\""
  if ! out="$("$loader" "$host" --driver "$driver_name" --seconds 2 --compare-wav-dir "C:\\captures$bits" \
                 --stop-player 2>&1 | tr -d '\r')"; then
    echo "$out" >&2
    fail "the $bits-bit host's stream failed"
  fi
  grep -q "captured WAV" <<<"$out" || { echo "$out" >&2; fail "no capture comparison in the $bits-bit report"; }
  note "the $bits-bit host lists the driver and streams 2 s, capture bit-exact"
}

run_prefix() {
  arch="$1"
  local prefix="$work/$arch"
  export VN_BUILD_DIR="$build" VN_WINEPREFIX="$prefix"
  # shellcheck source=wine-env.sh
  source "$root/scripts/wine-env.sh"
  export WINEARCH="$arch"
  rm -rf "$prefix" "$prefix.lock"
  local start=$SECONDS
  vn_wine_server_start || fail "the prefix was not created"
  trap vn_wine_server_stop EXIT
  note "fresh prefix in $((SECONDS - start)) s"

  local player_a="$WINEPREFIX/drive_c/$player_a_rel" player_b="$WINEPREFIX/drive_c/$player_b_rel"
  mkdir -p "$player_a" "$player_b"
  cp "$test_player" "$player_a/"
  cp "$test_player" "$player_b/"
  cp "$setup" "$WINEPREFIX/drive_c/setup.exe"
  local views=(32) hosts=("wine|$player_b/Drivers/Tools/asiohost.exe|32")
  if [ "$arch" = win64 ]; then
    views=(32 64)
    hosts+=("/usr/lib/wine/wine64|$player_b/Drivers/Tools/asiohost64.exe|64")
    # Someone else's file in the Drivers folder: the uninstaller keeps it and the folder.
    mkdir -p "$player_a/Drivers"
    echo "not the installer's" >"$player_a/Drivers/Notes.txt"
  fi
  local status=0
  if [ "$arch" = win32 ]; then
    # No installation listed and no /D=: a silent install has nowhere to go.
    wine "$setup" /S || status=$?
    [ "$status" -eq 2 ] || fail "a silent install without a player folder returned $status, not 2"
    [ ! -e "$player_a/Drivers" ] || fail "a silent install without a player folder wrote files"
  fi
  # No entry in the registry, but the player where it installs itself: a
  # silent install finds it by its file and needs no /D=.
  local own_rel own_win
  if [ "$arch" = win64 ]; then own_rel="Program Files (x86)/Calyx 32" own_win='C:\Program Files (x86)\Calyx 32'
  else own_rel="Program Files/Calyx 32" own_win='C:\Program Files\Calyx 32'; fi
  local own="$WINEPREFIX/drive_c/$own_rel"
  # What an uninstalled player may leave there: files, but no Calyx 32.exe.
  mkdir -p "$own/Skins"
  echo "left by an uninstalled player" >"$own/Settings.ini"
  echo "left by an uninstalled player" >"$own/Skins/Default.skin"
  status=0
  wine "$setup" /S || status=$?
  [ "$status" -eq 2 ] || fail "a silent install with only a player's leftover files in $own_win returned $status, not 2"
  [ ! -e "$own/Drivers" ] || fail "a silent install took $own_win, which holds no Calyx 32.exe, for the player"
  rm -rf "$own"
  note "a folder of the player's name without Calyx 32.exe is not taken for the player"
  mkdir -p "$own"
  cp "$test_player" "$own/"
  local before_own
  before_own="$(listing "$own")"
  status=0
  wine "$setup" /S || status=$?
  [ "$status" -eq 0 ] || fail "a silent install with the player in $own_win and no registry entry returned $status"
  [ -f "$own/Drivers/VantorCalyx32.dll" ] || fail "the installer did not find the player in $own_win by its file"
  grep -qF "found by its Calyx 32.exe: $own_win" "$own/Drivers/$install_log" ||
    fail "the install log does not say the player was found by its file: $(cat "$own/Drivers/$install_log")"
  [ -f "$own/Drivers/$readme" ] || fail "no README was installed"
  [ -f "$own/Drivers/$uninstaller" ] || fail "no uninstaller in $own_win"
  verify_signed "$own/Drivers/$uninstaller" || fail "the installed uninstaller is not signed with the release's certificate"
  uninstall "$own_win\\Drivers" "$own_rel/Drivers"
  [ "$exit_code" = 0 ] || fail "the uninstall from $own_win returned $exit_code"
  [ "$before_own" = "$(listing "$own")" ] ||
    fail "$own_win differs after its uninstall: $(diff <(echo "$before_own") <(listing "$own") || true)"
  rm -rf "$own"
  note "the player found by its file with no registry entry; the installed uninstaller's signature verifies"

  # Listed as the player lists its installations (trailing backslash and
  # all): C first, the default value naming A, which comes second.
  local player_c="$WINEPREFIX/drive_c/$player_c_rel"
  mkdir -p "$player_c"
  cp "$test_player" "$player_c/"
  wine reg add "$installations_key" /ve /d Test /f /reg:32 >/dev/null 2>&1
  wine reg add "$installations_key\\Alpha" /v Path /d "$player_c_win\\" /f /reg:32 >/dev/null 2>&1
  wine reg add "$installations_key\\Test" /v Path /d "$player_a_win\\" /f /reg:32 >/dev/null 2>&1
  local before_a before_b
  before_a="$(listing "$player_a")"
  before_b="$(listing "$player_b")"

  # A registration that cannot take: the ASIO key of the last view locked.
  local locked="${views[-1]}"
  wine "$helper" lock "$asio_path" "$locked" || fail "the ASIO key could not be locked"
  status=0
  wine "$setup" /S || status=$?
  wine "$helper" unlock "$asio_path" "$locked" || fail "the ASIO key could not be unlocked"
  [ ! -e "$player_c/Drivers" ] || fail "the installer went to the installation listed first, not the one the default value names"
  [ "$status" -eq "$exit_not_registered" ] || fail "an install whose registration failed returned $status, not 3"
  local log="$player_a/Drivers/$install_log"
  [ -f "$log" ] || fail "no install log"
  ! grep -q "$success_text" "$log" || fail "the install log of a failed registration says: $(grep "$success_text" "$log")"
  ! grep -q "Registered the $locked-bit" "$log" || fail "the install log says the $locked-bit driver was registered"
  grep -q "The $locked-bit driver was NOT registered" "$log" || fail "the install log does not say what failed: $(cat "$log")"
  note "a registration that cannot take: exit code 3, the log says what failed"
  if [ "$arch" = win32 ]; then
    # An ASIO entry that names another class when Setup reads the
    # registration back: a regsvr32 (the helper in its place) that registers,
    # then changes the entry's class.
    local regsvr32="$WINEPREFIX/drive_c/windows/system32/regsvr32.exe"
    cp "$regsvr32" "$prefix/regsvr32.exe.saved"
    cp "$helper" "$regsvr32"
    status=0
    WINEDLLOVERRIDES="$WINEDLLOVERRIDES;regsvr32.exe=n" VN_ASIO_CLASS_AFTER='{0D5A8C2E-1B47-4F63-9E21-7C3B5A9D4E80}' \
      wine "$setup" /S || status=$?
    cp "$prefix/regsvr32.exe.saved" "$regsvr32"
    [ "$status" -eq "$exit_not_registered" ] ||
      fail "an install whose ASIO entry names another class returned $status, not 3"
    grep -q "The 32-bit driver was NOT registered.*the ASIO entry's class '{0D5A8C2E" "$log" ||
      fail "the install log does not say the ASIO entry names another class: $(cat "$log")"
    ! grep -q "$success_text" "$log" || fail "the install log of an ASIO entry naming another class says: $(grep "$success_text" "$log")"
    note "an ASIO entry naming another class at the read-back: exit code 3, the log says so"
  fi

  status=0
  wine "$setup" /S || status=$?
  [ "$status" -eq 0 ] || fail "the silent install returned $status"
  [ -f "$player_a/Drivers/VantorCalyx32.dll" ] || fail "the installer did not find the player folder"
  [ ! -e "$player_c/Drivers" ] || fail "the installer went to the installation listed first, not the one the default value names"
  grep -q "$success_text" "$log" || fail "the install log has no success line: $(cat "$log")"

  # The second installation, into a folder the registry does not name, with
  # /D= as typed: last, unquoted, spaces and all.
  run_as_typed "C:\\setup.exe /S /D=$player_b_win" || fail "the silent install with /D=$player_b_win returned $exit_code"
  [ -f "$player_b/Drivers/VantorCalyx32.dll" ] || fail "/D= was not honoured: nothing in $player_b_win"
  [ -f "$player_b/Drivers/$uninstaller" ] || fail "no uninstaller"
  [ -f "$player_b/Drivers/Tools/asiohost.exe" ] || fail "the host tool was not installed"
  registered_as "$player_b_win\\Drivers\\VantorCalyx32.dll" 32
  # Each copy its own entry in the list of installed programs, its folder in the name.
  local entry_a entry_b
  entry_a="$(entry_of "$player_a_win\\Drivers")"
  entry_b="$(entry_of "$player_b_win\\Drivers")"
  [ -n "$entry_a" ] && [ -n "$entry_b" ] && [ "$entry_a" != "$entry_b" ] ||
    fail "not one entry in the list of installed programs for each copy: '$entry_a', '$entry_b'"
  [ "$(entry_count)" -eq 2 ] || fail "not two entries in the list of installed programs"
  [ "$(reg_value "$uninstall_key\\$entry_b" DisplayName 32)" = "$driver_name ($player_b_win)" ] ||
    fail "the second copy's entry is named '$(reg_value "$uninstall_key\\$entry_b" DisplayName 32)'"
  local field
  for field in DisplayName DisplayVersion Publisher DisplayIcon EstimatedSize; do
    [ -n "$(reg_value "$uninstall_key\\$entry_b" "$field" 32)" ] || fail "the uninstall entry has no $field"
  done
  # The help fields lead to the home page the build names, the README field
  # to the installed README.
  for field in HelpLink URLInfoAbout; do
    [ "$(reg_value "$uninstall_key\\$entry_b" "$field" 32)" = "$homepage" ] ||
      fail "the uninstall entry's $field is '$(reg_value "$uninstall_key\\$entry_b" "$field" 32)', not the home page $homepage"
  done
  [ "$(reg_value "$uninstall_key\\$entry_b" Readme 32)" = "$player_b_win\\Drivers\\$readme" ] ||
    fail "the uninstall entry's Readme does not name the installed README"
  [ -f "$player_b/Drivers/$readme" ] || fail "no README in $player_b_win\\Drivers"
  [ -f "$player_b/Drivers/$diagnostics_doc" ] || fail "no account of the diagnostics log in $player_b_win\\Drivers"
  grep -qF "is also installed in $player_a_win\\Drivers" "$player_b/Drivers/$install_log" ||
    fail "the second copy's install log does not name the first copy: $(cat "$player_b/Drivers/$install_log")"
  grep -qE '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ' "$player_b/Drivers/$install_log" &&
    ! grep -qvE '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ' "$player_b/Drivers/$install_log" ||
    fail "not every line of the install log starts with its time: $(cat "$player_b/Drivers/$install_log")"
  readme_paths_exist "$player_b" "$player_b_win"

  # One set of entries, in the views each bitness uses.
  [ "$(reg_count "$asio_key" 32 "^HKEY_LOCAL_MACHINE.SOFTWARE.ASIO.$driver_name\$")" -eq 1 ] || fail "not one ASIO entry in the 32-bit view"
  if [ "$arch" = win64 ]; then
    [ -f "$player_b/Drivers/VantorCalyx64.dll" ] || fail "the 64-bit DLL was not installed"
    [ -f "$player_b/Drivers/Tools/asiohost64.exe" ] || fail "the 64-bit host tool was not installed"
    [ "$(reg_count "$asio_key" 64 "^HKEY_LOCAL_MACHINE.SOFTWARE.ASIO.$driver_name\$")" -eq 1 ] || fail "not one ASIO entry in the 64-bit view"
    registered_as "$player_b_win\\Drivers\\VantorCalyx64.dll" 64
  else
    [ ! -e "$player_b/Drivers/VantorCalyx64.dll" ] || fail "the 64-bit DLL was installed on 32-bit Windows"
    [ ! -e "$player_b/Drivers/Tools/asiohost64.exe" ] || fail "the 64-bit host tool was installed on 32-bit Windows"
  fi
  local host
  for host in "${hosts[@]}"; do
    IFS='|' read -r loader exe bits <<<"$host"
    stream_check "$loader" "$exe" "$bits"
  done

  # Uninstalling B, which holds the registration, through its pages:
  # A, installed before it, is registered again in each view and streams.
  local view pages
  cp "$player_b/Drivers/$uninstaller" "$WINEPREFIX/drive_c/uninstall-copy.exe"
  pages="$(VN_COMMAND_LINE="C:\\uninstall-copy.exe _?=$player_b_win\\Drivers" wine "$helper" pages | tr -d '\r')" ||
    fail "the uninstaller's pages could not be walked: $pages"
  rm -f "$WINEPREFIX/drive_c/uninstall-copy.exe"
  grep -qx "exit code: 0" <<<"$pages" || fail "the second copy's uninstall did not end with exit code 0: $pages"
  [ "$before_b" = "$(listing "$player_b")" ] ||
    fail "the second player folder differs after its uninstall: $(diff <(echo "$before_b") <(listing "$player_b") || true)"
  for view in "${views[@]}"; do
    registered_as "$player_a_win\\Drivers\\$([ "$view" = 64 ] && echo VantorCalyx64.dll || echo VantorCalyx32.dll)" "$view"
    grep -qF "The copy in $player_a_win\\Drivers is registered again for $view-bit audio programs" <<<"$(grep '^text: ' <<<"$pages")" ||
      fail "the uninstaller's last page does not say the first copy is registered again for $view-bit programs: $(grep '^text:' <<<"$pages")"
  done
  local ulog
  ulog="$(find "$WINEPREFIX/drive_c/users" -name "$uninstall_log" -print -quit)"
  [ -n "$ulog" ] && grep -qF "Registered again the ${views[-1]}-bit driver of the copy in $player_a_win\\Drivers" "$ulog" ||
    fail "the uninstall log does not say the first copy is registered again: $(tr -d '\r' <"$ulog")"
  # The one Start-menu entry of the settings now opens the first copy's.
  grep -qF "The Start-menu entry \"$driver_name settings\" now opens $player_a_win\\Drivers\\Tools\\calyxsettings.exe" "$ulog" ||
    fail "the uninstall log does not say the settings' Start-menu entry moved to the first copy: $(tr -d '\r' <"$ulog")"
  [ -n "$(find "$WINEPREFIX/drive_c" -name "$driver_name settings.lnk" -print -quit)" ] ||
    fail "no Start-menu entry for the settings after the second copy's uninstall"
  [ "$(entry_count)" -eq 1 ] && [ "$(entry_of "$player_a_win\\Drivers")" = "$entry_a" ] ||
    fail "not only the first copy's entry left in the list of installed programs"
  local hosts_a=("wine|$player_a/Drivers/Tools/asiohost.exe|32")
  [ "$arch" = win32 ] || hosts_a+=("/usr/lib/wine/wine64|$player_a/Drivers/Tools/asiohost64.exe|64")
  for host in "${hosts_a[@]}"; do
    IFS='|' read -r loader exe bits <<<"$host"
    stream_check "$loader" "$exe" "$bits"
  done
  note "the second copy uninstalled: the first one registered again in every view, streaming, and said so"
  # B installed again, through Setup's pages: its folder page names the copy
  # in A and says that the registration moves.
  pages="$(VN_COMMAND_LINE="C:\\setup.exe /D=$player_b_win" wine "$helper" pages | tr -d '\r')" ||
    fail "Setup's pages could not be walked: $pages"
  grep -qx "exit code: 0" <<<"$pages" || fail "the install into $player_b_win through its pages did not end with exit code 0: $pages"
  grep -qF "The driver is also installed in $player_a_win\\Drivers: installing here moves the registration to this folder." \
    <<<"$(grep '^text: ' <<<"$pages")" ||
    fail "the folder page does not say that a copy is installed in $player_a_win and the registration moves: $(grep '^text: ' <<<"$pages")"
  registered_as "$player_b_win\\Drivers\\VantorCalyx32.dll" 32
  [ "$(entry_count)" -eq 2 ] || fail "not two entries in the list of installed programs after B's install again"
  note "B installed again through Setup's pages: the folder page names the copy in A"

  # Uninstalling A leaves B's installation as it was.
  uninstall "$player_a_win\\Drivers" "$player_a_rel/Drivers"
  [ "$exit_code" = 0 ] || fail "the uninstall of the first installation returned $exit_code"
  [ "$before_a" = "$(listing "$player_a")" ] ||
    fail "the first player folder differs after its uninstall: $(diff <(echo "$before_a") <(listing "$player_a") || true)"
  for view in "${views[@]}"; do
    registered_as "$player_b_win\\Drivers\\$([ "$view" = 64 ] && echo VantorCalyx64.dll || echo VantorCalyx32.dll)" "$view"
  done
  [ -n "$(entry_of "$player_b_win\\Drivers")" ] || fail "the other installation's uninstall entry went"
  note "the first installation uninstalled: the second one stays registered in every view"
  for host in "${hosts[@]}"; do
    IFS='|' read -r loader exe bits <<<"$host"
    stream_check "$loader" "$exe" "$bits"
  done

  # B's uninstall while a host of each bitness streams through its DLL. The
  # hosts start one after the other: the first one's driver starts the player.
  local pids=()
  mkdir -p "$WINEPREFIX/drive_c/captures-hold"
  export VN_REFPLAYER_ARGS="--wav-dir \"C:\\captures-hold\""
  for host in "${hosts[@]}"; do
    IFS='|' read -r loader exe bits <<<"$host"
    local log_file="$prefix/holding$bits.log"
    cp "$exe" "$WINEPREFIX/drive_c/holding$bits.exe"
    "$loader" "$WINEPREFIX/drive_c/holding$bits.exe" --seconds 8 --stop-player >"$log_file" 2>&1 &
    pids+=("$!")
    local waited=0
    until grep -q "start: ASE_OK" "$log_file"; do
      [ "$waited" -lt 300 ] && kill -0 "$!" 2>/dev/null ||
        fail "the $bits-bit host did not start its stream: $(tail -n 5 "$log_file")"
      sleep 0.1
      waited=$((waited + 1))
    done
  done
  if [ "$arch" = win32 ]; then
    # Through its pages, as a user who takes what each page proposes and
    # answers the files-in-use question with Cancel.
    cp "$player_b/Drivers/$uninstaller" "$WINEPREFIX/drive_c/uninstall-copy.exe"
    pages="$(VN_COMMAND_LINE="C:\\uninstall-copy.exe _?=$player_b_win\\Drivers" wine "$helper" pages | tr -d '\r')" ||
      fail "the uninstaller's pages could not be walked: $pages"
    rm -f "$WINEPREFIX/drive_c/uninstall-copy.exe"
    exit_code="$(sed -n 's/^exit code: //p' <<<"$pages")"
    grep -q "^question: .*in use by" <<<"$pages" || fail "the uninstaller asked no files-in-use question: $pages"
    # The restart page proposes "later", so that Enter never restarts.
    grep -qx "radio checked: Restart later, when my work is saved" <<<"$pages" &&
      grep -qx "radio unchecked: Restart now" <<<"$pages" ||
      fail "the restart page does not propose to restart later: $(grep '^radio' <<<"$pages")"
    grep -qx "text: Uninstalled; some files wait for a restart" <<<"$pages" ||
      fail "the uninstaller's header does not say that files wait for a restart: $(grep '^text:' <<<"$pages")"
    ! grep -qi "completed successfully" <<<"$pages" || fail "the uninstaller says it completed successfully with files waiting"
    # Each removed file once in the details list.
    local name
    for name in "$readme" "$diagnostics_doc" "$install_log" "asiohost.exe"; do
      [ "$(grep '^detail: ' <<<"$pages" | grep -cF "$name")" -eq 1 ] ||
        fail "the details list names $name not once: $(grep '^detail: ' <<<"$pages")"
    done
  else
    uninstall "$player_b_win\\Drivers" "$player_b_rel/Drivers"
  fi
  [ "$exit_code" = "$exit_restart_needed" ] || fail "the uninstall while hosts hold the DLLs returned $exit_code, not 3010"
  local pending
  pending="$(wine reg query "$pending_key" /v PendingFileRenameOperations 2>/dev/null | tr -d '\r')"
  for host in "${hosts[@]}"; do
    IFS='|' read -r loader exe bits <<<"$host"
    local dll="VantorCalyx$bits.dll"
    [ -f "$player_b/Drivers/$dll" ] || fail "the $dll in use is gone, a host holds it"
    grep -qiF "$player_b_win\\Drivers\\$dll" <<<"$pending" || fail "the $dll in use is not marked for removal: $pending"
  done
  grep -qiF "$player_b_win\\Drivers\\$uninstaller" <<<"$pending" ||
    fail "the uninstaller is not marked for removal with the files in use"
  for view in "${views[@]}"; do
    ! reg_has "$class_key" "$view" || fail "the class entry is left in the $view-bit view"
  done
  # The files in use were found, and the question answered, before anything
  # was unregistered.
  ulog="$(find "$WINEPREFIX/drive_c/users" -name "$uninstall_log" -print -quit)"
  [ -n "$ulog" ] || fail "the uninstaller wrote no $uninstall_log"
  local asked answered unregistered
  # Each line of the log starts with its time.
  local at='^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} '
  [ "$(grep -cvE "$at" "$ulog")" -eq 0 ] || fail "not every line of the uninstall log starts with its time: $(tr -d '\r' <"$ulog")"
  asked="$({ grep -nE "${at}In use: .* held by " "$ulog" || true; } | head -n 1 | cut -d: -f1)"
  answered="$({ grep -nE "${at}Answer: go on" "$ulog" || true; } | head -n 1 | cut -d: -f1)"
  unregistered="$({ grep -nE "${at}Unregistered the" "$ulog" || true; } | head -n 1 | cut -d: -f1)"
  [ -n "$asked" ] && [ -n "$answered" ] && [ -n "$unregistered" ] && [ "$asked" -lt "$answered" ] &&
    [ "$answered" -lt "$unregistered" ] ||
    fail "the uninstaller did not ask about the files in use before it unregistered: $(tr -d '\r' <"$ulog")"
  local pid
  for pid in "${pids[@]}"; do wait "$pid" || true; done
  note "uninstalled while hosts held the DLLs: exit code 3010, the files marked for removal, $(sed -n "${asked}s/^.* In use: //p" "$ulog" | tr -d '\r')"
  wineboot -r >/dev/null 2>&1 || fail "the restart failed"

  [ ! -e "$player_c/Drivers" ] || fail "something was installed into the installation listed first"
  [ "$before_b" = "$(listing "$player_b")" ] ||
    fail "the second player folder differs after the restart: $(diff <(echo "$before_b") <(listing "$player_b") || true)"
  for view in "${views[@]}"; do
    ! reg_has "$class_key" "$view" || fail "the class entry is left in the $view-bit view"
    ! reg_has "$asio_key\\$driver_name" "$view" || fail "the ASIO entry is left in the $view-bit view"
    [ "$(reg_count "$uninstall_key" "$view" "Uninstall.VantorCalyx32")" -eq 0 ] || fail "an uninstall entry is left in the $view-bit view"
  done
  note "uninstalled: no file, class, ASIO or uninstall entry left ($((SECONDS - start)) s in all)"
  vn_wine_server_stop
  trap - EXIT
}

start=$SECONDS
for arch in win32 win64; do
  ( run_prefix "$arch" )
done
echo "install test: ok ($((SECONDS - start)) s)"
