#!/usr/bin/env bash
# The Windows program under Wine on an X display with a tray host: the first copy starts and
# docks its icon, a second copy (the same program in the same session) says "already running"
# in a box and ends with status 0 without reading the settings, and the first copy ends through
# its tray menu's "Quit"; a copy started afterwards runs, as the lock ended with the first copy.
# $1: the folder of the built programs. Screenshots go to $STRANDKEEP_E2E_ARTIFACTS.
set -euo pipefail

bin_dir=${1:?usage: single_instance.sh <bin folder>}
artifacts=${STRANDKEEP_E2E_ARTIFACTS:-$PWD/e2e-artifacts}/wine_single_instance
log_file=""
here=$(dirname "$0")
source "$here/../e2e/lib/desktop.sh"
source "$here/lib/wine.sh"
require_desktop
require_wine
[[ -f "$bin_dir/strandkeep.exe" ]] || { echo "FAIL: $bin_dir/strandkeep.exe is not built" >&2; exit 1; }

work=$(mktemp -d)
app=""
second=""
log_file="$work/strandkeep.log"
trap '[[ -z "$second" ]] || kill -9 "$second" 2>/dev/null || true; cleanup' EXIT

visible_window_named() { xdotool search --all --onlyvisible --pid "$1" --name "^$2\$" 2>/dev/null | head -1; }
starts() { tr -d '\r' <"$log_file" | grep -c "starting\.$" || true; }

mkdir -p "$artifacts"
rm -f "$artifacts/failure.png"  # from an earlier run
cp "$bin_dir/strandkeep.exe" "$work/"
cp -r "$bin_dir/assets" "$work/"
[[ -z "$(docked_icons)" ]] || fail "another icon is docked in the tray already"
# No network in tests: the first update check is switched off.
printf '{\n  "autostart_enabled": false,\n  "update_enabled": false\n}\n' >"$work/config.json"

# --- First copy: starts and docks ---
(cd "$work" && exec wine ./strandkeep.exe >"$work/first.out" 2>&1) &
app=$!
wait_for 300 log_has "Quorvex Strandkeep v${STRANDKEEP_VERSION:?set by the test run} starting." || fail "no start line"
wait_for 300 docked_icon || fail "the tray icon did not dock"
echo "tray icon docked: $(docked_icon)"
import -window root "$artifacts/tray_docked.png"

# --- Second copy: refused, with a box, without reading the settings ---
# Damaged settings would be moved aside as config.json.broken by any copy that reads them.
printf '{ "jobs": [ damaged' >"$work/config.json"
touch -d '2001-02-03 04:05:06' "$work/config.json"
settings_before=$(stat -c '%y %s' "$work/config.json")
(cd "$work" && exec wine ./strandkeep.exe >"$work/second.out" 2>&1) &
second=$!
wait_for 300 log_has "Another copy of Quorvex Strandkeep is already running. Exiting." ||
    fail "the second copy did not log the refusal"
wait_for 300 visible_window_named "$second" "Quorvex Strandkeep" || fail "no message box"
box=$(visible_window_named "$second" "Quorvex Strandkeep")
sleep 0.5
import -window root "$artifacts/already_running.png"
press_ok "$box" "$second"
expect_clean_end "$second" 150
second=""
[[ "$(stat -c '%y %s' "$work/config.json")" == "$settings_before" ]] || fail "the second copy touched config.json"
[[ ! -e "$work/config.json.broken" ]] || fail "the second copy read the settings"
kill -0 "$app" 2>/dev/null || fail "the first copy died"
[[ $(starts) -eq 1 ]] || fail "the second copy started a controller"

# --- First copy: Quit from the tray menu ---
pick_tray_menu_item "$app" -1 tray_menu.png
expect_clean_end "$app" 300
app=""

# --- The lock ended with the first copy: the next start runs ---
printf '{\n  "autostart_enabled": false,\n  "update_enabled": false\n}\n' >"$work/config.json"
(cd "$work" && exec wine ./strandkeep.exe >"$work/third.out" 2>&1) &
app=$!
wait_for 300 bash -c "[[ \$(tr -d '\r' <'$log_file' | grep -c 'starting\.\$') -eq 2 ]]" ||
    fail "a new copy did not start after the first one quit"
wait_for 300 docked_icon || fail "the new copy's tray icon did not dock"
pick_tray_menu_item "$app" -1 tray_menu_again.png
expect_clean_end "$app" 300
app=""
echo "--- strandkeep.log"
cat "$log_file"
echo "PASS"
