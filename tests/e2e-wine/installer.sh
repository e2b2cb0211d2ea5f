#!/usr/bin/env bash
# The per-user Windows installer under Wine, in a Wine prefix of its own (a copy of the caller's,
# so nothing is left behind): a silent install puts the program into the user's programs folder
# with its Run value (the same as the program's own), the Start-menu shortcut and the Apps &
# features entry; the installed copy starts, docks its icon and backs up (tray_backup.sh run in
# the installed folder); installing again keeps the settings, the history and the log and puts
# the Run value back; a silent install or uninstall while the program runs ends with status 3
# and changes nothing, and the running program sets the entry's DisplayVersion to its own; a
# silent uninstall removes the program, the value, the shortcut and the entry and keeps the
# user's files; /AUTOSTART=0 leaves no Run value and writes autostart_enabled false.
# $1: the folder of the built programs; the installer is beside it (target "installer").
# Screenshots go to $STRANDKEEP_E2E_ARTIFACTS.
set -euo pipefail

bin_dir=${1:?usage: installer.sh <bin folder>}
artifacts=${STRANDKEEP_E2E_ARTIFACTS:-$PWD/e2e-artifacts}/wine_installer
log_file=""
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../e2e/lib/desktop.sh"
source "$here/lib/wine.sh"
require_desktop cmp
require_wine
setup=$(cd "$bin_dir/.." && pwd)/strandkeep-${STRANDKEEP_VERSION:?set by the test run}-setup.exe
[[ -f "$setup" ]] || { echo "FAIL: $setup is not built (cmake --build <build folder> --target installer)" >&2; exit 1; }
[[ -f "${WINEPREFIX:-}/system.reg" ]] ||
    { echo "FAIL: WINEPREFIX must name a prepared Wine prefix (scripts/test-windows.sh makes one)" >&2; exit 1; }

work=$(mktemp -d)
app=""
mkdir -p "$artifacts"
rm -f "$artifacts/failure.png"  # from an earlier run
cp -a "$WINEPREFIX" "$work/prefix"
export WINEPREFIX=$work/prefix
trap 'stop_process "$app"; app=""; wineserver -k 2>/dev/null || true; wineserver -w 2>/dev/null || true; cleanup' EXIT

run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
entry_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\QuorvexStrandkeep'
# The data of value $2 in key $1; fails when it is missing.
reg_value() {
    local out
    out=$(wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r') || return 1
    sed -nE "s/^ +$2 +REG_[A-Z_]+ +//p" <<<"$out" | grep .
}
key_missing() { ! wine reg query "$1" >/dev/null 2>&1; }
install() {
    local status=0
    wine "$setup" "$@" </dev/null >/dev/null 2>&1 || status=$?
    echo "$status"
}
setting() { tr -d '\r' <"$program/config.json" | grep -oE '"autostart_enabled": *[a-z]+' | sed -E 's/.*: *//'; }

user=$(wine cmd /c 'echo %USERNAME%' 2>/dev/null | tr -d '\r')
location="C:\\users\\$user\\AppData\\Local\\Programs\\Quorvex Strandkeep"
program="$WINEPREFIX/drive_c/users/$user/AppData/Local/Programs/Quorvex Strandkeep"
shortcut="$WINEPREFIX/drive_c/users/$user/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Quorvex Strandkeep.lnk"
start_command="\"$location\\strandkeep.exe\""
log_file="$program/strandkeep.log"

# --- A silent install ---
[[ $(install /S) == 0 ]] || fail "the silent install failed"
for file in strandkeep.exe uninstall.exe assets/icon.ico; do
    [[ -f "$program/$file" ]] || fail "$file is not installed in $program"
done
[[ -f "$shortcut" ]] || fail "no Start-menu shortcut"
[[ "$(reg_value "$run_key" QuorvexStrandkeep)" == "$start_command" ]] ||
    fail "the Run value is '$(reg_value "$run_key" QuorvexStrandkeep)', not $start_command"
[[ "$(reg_value "$entry_key" DisplayVersion)" == "$STRANDKEEP_VERSION" ]] || fail "DisplayVersion is not $STRANDKEEP_VERSION"
[[ "$(reg_value "$entry_key" InstallLocation)" == "$location" ]] || fail "InstallLocation is not $location"
[[ "$(reg_value "$entry_key" Publisher)" == "Quorvex" ]] || fail "no Publisher"
[[ "$(reg_value "$entry_key" DisplayIcon)" == "$location\\strandkeep.exe,0" ]] || fail "no DisplayIcon"
[[ "$(tr -d '\r\n ' <"$program/config.json")" == '{"autostart_enabled":true}' ]] ||
    fail "a new config.json should hold only autostart_enabled true: $(cat "$program/config.json")"
echo "installed into $location"

# --- The installed copy starts, docks and backs up; its settings switch start-with-Windows off,
# and the program itself then removes the installer's Run value: the same value ---
STRANDKEEP_E2E_ARTIFACTS=$artifacts bash "$here/tray_backup.sh" "$bin_dir" "$program" >"$work/tray_backup.out" 2>&1 ||
    { cat "$work/tray_backup.out" >&2; fail "the installed program did not back up"; }
echo "the installed copy backed up"
! reg_value "$run_key" QuorvexStrandkeep >/dev/null || fail "the program did not remove the installer's Run value"

# --- Installing again keeps the user's files and changes only start-with-Windows ---
cp "$program/config.json" "$work/config.before"
cp "$program/history.db" "$work/history.before"
cp "$log_file" "$work/log.before"
[[ $(install /S) == 0 ]] || fail "installing over the installed program failed"
cmp -s "$program/history.db" "$work/history.before" || fail "the upgrade changed history.db"
cmp -s "$log_file" "$work/log.before" || fail "the upgrade changed the log"
[[ "$(setting)" == true ]] || fail "the upgrade did not switch autostart_enabled on: $(cat "$program/config.json")"
[[ "$(sed 's/"autostart_enabled": *[a-z]* */X/' "$program/config.json")" == \
   "$(sed 's/"autostart_enabled": *[a-z]* */X/' "$work/config.before")" ]] || fail "the upgrade changed other settings"
[[ "$(reg_value "$run_key" QuorvexStrandkeep)" == "$start_command" ]] || fail "the upgrade wrote no Run value"
echo "the upgrade kept the settings, the history and the log"

# --- While the program runs, a silent install and a silent uninstall stop with status 3; the
# running program brings the entry's version up to its own, as after a self-update ---
wine reg add "$entry_key" /v DisplayVersion /d 0.9 /f >/dev/null 2>&1 || fail "could not set DisplayVersion"
(cd "$program" && exec wine ./strandkeep.exe >"$work/program.out" 2>&1) &
app=$!
wait_for 300 bash -c "[[ \$(tr -d '\r' <\"$log_file\" | grep -c 'starting\.$') -ge 2 ]]" || fail "the program did not start again"
wait_for 300 docked_icon || fail "the tray icon did not dock"
! log_has "Re-registering start-with-Windows" || fail "the program found the installer's Run value pointing elsewhere"
exe_before=$(stat -c '%Y %s' "$program/strandkeep.exe")
status=$(install /S)
[[ $status == 3 ]] || fail "a silent install while the program runs ended with status $status, not 3"
[[ "$(stat -c '%Y %s' "$program/strandkeep.exe")" == "$exe_before" ]] || fail "the refused install changed the program"
# "_?=<folder>": the uninstaller runs where it is and returns its own status. The folder must
# come unquoted, which only a command line written out whole (a batch file) gives.
printf '@"%s\\uninstall.exe" /S _?=%s\r\n@exit /b %%ERRORLEVEL%%\r\n' "$location" "$location" \
    >"$WINEPREFIX/drive_c/uninstall-in-place.bat"
status=0
wine cmd /c 'C:\uninstall-in-place.bat' </dev/null >/dev/null 2>&1 || status=$?
[[ $status == 3 ]] || fail "a silent uninstall while the program runs ended with status $status, not 3"
[[ -f "$program/strandkeep.exe" ]] || fail "the refused uninstall removed the program"
[[ "$(reg_value "$entry_key" DisplayVersion)" == "$STRANDKEEP_VERSION" ]] ||
    fail "the running program left DisplayVersion at $(reg_value "$entry_key" DisplayVersion)"
pick_tray_menu_item "$app" -1 menu_quit.png
expect_clean_end "$app" 300
app=""
echo "a silent install and uninstall refused while the program ran; DisplayVersion brought up to date"

# --- A silent uninstall (it returns at once: poll) ---
wine "$program/uninstall.exe" /S </dev/null >/dev/null 2>&1 || fail "the uninstaller did not start"
gone() { [[ ! -e "$program/uninstall.exe" ]] && key_missing "$entry_key"; }
wait_for 300 gone || fail "the silent uninstall did not finish"
for file in strandkeep.exe assets; do
    [[ ! -e "$program/$file" ]] || fail "the uninstaller left $file"
done
[[ ! -e "$shortcut" ]] || fail "the uninstaller left the shortcut"
! reg_value "$run_key" QuorvexStrandkeep >/dev/null || fail "the uninstaller left the Run value"
for file in config.json history.db strandkeep.log; do
    [[ -f "$program/$file" ]] || fail "the silent uninstall deleted $file"
done
echo "uninstalled; the user's files are kept"

# --- /AUTOSTART=0 over the kept files: no Run value, autostart_enabled false, nothing else lost ---
cp "$program/config.json" "$work/config.before"
[[ $(install /S /AUTOSTART=0) == 0 ]] || fail "the silent install with /AUTOSTART=0 failed"
! reg_value "$run_key" QuorvexStrandkeep >/dev/null || fail "/AUTOSTART=0 wrote a Run value"
[[ "$(setting)" == false ]] || fail "/AUTOSTART=0 did not write autostart_enabled false: $(cat "$program/config.json")"
[[ "$(sed 's/"autostart_enabled": *[a-z]* */X/' "$program/config.json")" == \
   "$(sed 's/"autostart_enabled": *[a-z]* */X/' "$work/config.before")" ]] || fail "/AUTOSTART=0 changed other settings"
[[ $(install /S /AUTOSTART=maybe) == 4 ]] || fail "an unknown /AUTOSTART value did not end with status 4"
wine "$program/uninstall.exe" /S </dev/null >/dev/null 2>&1 || fail "the uninstaller did not start"
wait_for 300 gone || fail "the second silent uninstall did not finish"
echo "PASS"
