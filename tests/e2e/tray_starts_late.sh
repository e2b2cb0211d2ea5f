#!/usr/bin/env bash
# The panel starts after the program, as it often does at login: on a display of its own with no
# tray host the program starts, logs that no notification area was found yet, and shows its
# status window. A tray host (trayer) started afterwards gets the icon docked, and the icon's
# menu works: "Back up now" backs the job up, "Quit" ends the program with status 0.
# $1: the folder of the built programs. Screenshots go to $STRANDKEEP_E2E_ARTIFACTS.
set -euo pipefail

bin_dir=${1:?usage: tray_starts_late.sh <bin folder>}
artifacts=${STRANDKEEP_E2E_ARTIFACTS:-$PWD/e2e-artifacts}/tray_starts_late
source "$(dirname "$0")/lib/desktop.sh"
skip_without Xvfb trayer xdotool import sqlite3
[[ -x "$bin_dir/strandkeep-run" ]] || { echo "FAIL: $bin_dir/strandkeep-run is not built" >&2; exit 1; }

work=$(mktemp -d)
app="" own_display="" tray_host=""
log_file="$work/program/strandkeep.log"
stop_all() {
    stop_process "$tray_host"
    cleanup
    stop_process "$own_display"
}
trap stop_all EXIT
mkdir -p "$artifacts"

start_own_display
set_up_one_job "$bin_dir"
# Without a session bus Qt makes an XEmbed icon even where the desktop has a D-Bus tray.
unset DBUS_SESSION_BUS_ADDRESS
start_one_job_program

# --- No tray yet: the warning says the icon comes later, the status window is the way in ---
wait_for 100 log_has "The tray icon is not available (no notification area was found on this desktop yet; the icon appears when one starts)." ||
    fail "no warning that the tray is missing"
status_window() { xdotool search --all --onlyvisible --pid "$app" --name "^Quorvex Strandkeep\$"; }
wait_for 100 status_window || fail "the status window is not shown while there is no tray"
! tray_icon_of "$app" >/dev/null || fail "an icon docked with no tray host running"

# --- The tray host starts: the icon docks ---
trayer --edge top --align right --widthtype request --height 24 --transparent false >/dev/null 2>&1 &
tray_host=$!
wait_for 150 tray_icon_of "$app" || fail "the tray icon did not dock when the tray host started"
read -r _ icon_x icon_y icon_w icon_h < <(tray_icon_of "$app")
echo "tray icon docked at $icon_x,$icon_y (${icon_w}x$icon_h) after the tray host started"
import -window root "$artifacts/docked.png" 2>/dev/null || true


# --- Its menu works: "Back up now", then "Quit" ---
pick_menu_item 2
wait_for 100 log_has "Backup started: Documents (manual)" || fail "Back up now did not start the job"
check_one_job_backed_up
pick_menu_item -1
wait_for_exit
echo "PASS"
