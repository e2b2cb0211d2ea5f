#!/usr/bin/env bash
# The backup disk is unplugged when the scheduled backup comes due: on a display of its own with a
# tray host, the program starts with one scheduled job whose designated destination is gone; the
# scheduled run is refused, the tray icon turns to its attention image (its red badge), and a
# balloon tells the user. A screenshot of the desktop with the icon and the balloon is kept.
# $1: the folder of the built programs. Screenshots go to $STRANDKEEP_E2E_ARTIFACTS.
set -euo pipefail

bin_dir=${1:?usage: tray_attention.sh <bin folder>}
artifacts=${STRANDKEEP_E2E_ARTIFACTS:-$PWD/e2e-artifacts}/tray_attention
source "$(dirname "$0")/lib/desktop.sh"
skip_without Xvfb trayer xdotool import convert sqlite3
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
trayer --edge top --align right --widthtype request --height 24 --transparent false >/dev/null 2>&1 &
tray_host=$!
wait_for 50 xdotool search --classname trayer || fail "the tray host did not start"
set_up_one_job "$bin_dir"
# Due at midnight and never run, so the schedule's first look starts it; the disk is unplugged.
sed -i 's/"schedule_enabled": false/"schedule_enabled": true, "schedule_hour": 0, "schedule_minute": 0/;
        s/"catch_up_missed": false/"catch_up_missed": true/' "$work/program/config.json"
rm -rf "$work/backup"
unset DBUS_SESSION_BUS_ADDRESS
start_one_job_program
wait_for 150 tray_icon_of "$app" || fail "the tray icon did not dock"
read -r _ icon_x icon_y icon_w icon_h < <(tray_icon_of "$app")

# --- The scheduled run is refused ---
wait_for 150 log_has "Backup started: Documents (scheduled)" || fail "the scheduled run did not start"
latest_outcome() {
    sqlite3 "$work/program/history.db" "SELECT outcome FROM runs WHERE job_id = '$job_id' ORDER BY rowid DESC LIMIT 1"
}
wait_for 100 bash -c "[[ \$(sqlite3 '$work/program/history.db' \"SELECT outcome FROM runs WHERE job_id = '$job_id'\") == blocked ]]" ||
    fail "the run was not recorded as blocked: '$(latest_outcome 2>&1)'"

# --- The icon shows its red badge: a strongly red pixel in the icon's square ---
icon_has_red() {
    import -window root -crop "${icon_w}x${icon_h}+${icon_x}+${icon_y}" +repage "$work/icon.png" 2>/dev/null &&
        convert "$work/icon.png" -alpha off txt:- | awk -F'[(,)]' 'NR > 1 && $2 > 180 && $3 < 90 && $4 < 90 { found = 1 } END { exit !found }'
}
wait_for 100 icon_has_red || fail "the tray icon did not turn to its attention image"

# --- A balloon tells: a visible window of the program that is neither the icon nor the status window ---
balloon_of() {
    local window
    for window in $(xdotool search --onlyvisible --pid "$app" 2>/dev/null); do
        [[ "$(xdotool getwindowname "$window" 2>/dev/null)" == "Quorvex Strandkeep" ]] && continue
        eval "$(xdotool getwindowgeometry --shell "$window" 2>/dev/null)"
        if [[ $WIDTH -gt 120 && $HEIGHT -gt 40 && $HEIGHT -lt 300 ]]; then
            echo "$window"
            return 0
        fi
    done
    return 1
}
wait_for 100 balloon_of || fail "no balloon told that the scheduled backup did not run"
sleep 0.5
import -window root "$artifacts/attention.png" || fail "no screenshot of the desktop"
echo "PASS"
