#!/usr/bin/env bash
# The real program on an X display with a tray host, set up with one job whose destination was
# designated beforehand: the icon docks, the tray menu's "Back up now" (clicked with xdotool)
# backs the job up, the history records the run, and "Quit" ends the program with status 0 and
# "Quitting." twice in the log. Started again, "Quit" while a large file is being copied ends the
# program with status 0 and the run recorded as stopped; the time it took is printed (a figure
# to watch, not a condition). A screenshot of the status window is kept.
# $1: the folder of the built programs. Screenshots go to $STRANDKEEP_E2E_ARTIFACTS.
set -euo pipefail

bin_dir=${1:?usage: tray_backup.sh <bin folder>}
artifacts=${STRANDKEEP_E2E_ARTIFACTS:-$PWD/e2e-artifacts}/tray_backup
log_file=""
source "$(dirname "$0")/lib/desktop.sh"
require_desktop sqlite3
[[ -x "$bin_dir/strandkeep-run" ]] || { echo "FAIL: $bin_dir/strandkeep-run is not built" >&2; exit 1; }

work=$(mktemp -d)
app=""
log_file="$work/program/strandkeep.log"
trap cleanup EXIT

mkdir -p "$artifacts"
# --- A source folder, a designated destination and the settings that name them ---
set_up_one_job "$bin_dir"
head -c 100000 /dev/urandom >"$work/source/sub/c.bin"

log_count() { grep -cF -- "$1" "$log_file" || true; }
start_line="Quorvex Strandkeep v${STRANDKEEP_VERSION:?set by the test run} starting."
# Starts the program (start number $1) and waits for its start line and its docked icon.
start_program() {
    (cd "$work/program" && exec ./strandkeep >>"$work/program.out" 2>&1) &
    app=$!
    wait_for 150 bash -c "[[ \$(grep -cF -- '$start_line' '$log_file') -ge $1 ]]" || fail "no start line"
    wait_for 150 tray_icon_of "$app" || fail "the tray icon did not dock"
    read -r _ icon_x icon_y icon_w icon_h < <(tray_icon_of "$app")
    echo "tray icon docked at $icon_x,$icon_y (${icon_w}x$icon_h)"
}

# --- Start: the status window shows and the icon docks ---
start_program 1

# --- "Back up now": the second item ---
pick_menu_item 2
wait_for 100 log_has "Backup started: Documents (manual)" || fail "Back up now did not start the job"
wait_for 300 test -f "$work/backup/source/sub/c.bin" || fail "the backup did not copy the files"
cmp -s "$work/source/sub/c.bin" "$work/backup/source/sub/c.bin" || fail "the copy differs from its source"
cmp -s "$work/source/a.txt" "$work/backup/source/a.txt" || fail "a.txt was not copied"
# The history holds the run: outcome and number of new files.
history_row() {
    sqlite3 "$work/program/history.db" "SELECT outcome || ' ' || new_files FROM runs WHERE job_id = '$job_id'"
}
history_has_run() { [[ "$(history_row 2>/dev/null)" == "ok 3" ]]; }
wait_for 100 history_has_run || fail "the history does not hold the run: '$(history_row 2>&1)'"

# --- The status window, as the user sees it ---
sleep 1
window=$(xdotool search --all --onlyvisible --pid "$app" --name "^Quorvex Strandkeep\$" 2>/dev/null | head -1)
[[ -n "$window" ]] || fail "the status window is not shown"
import -window "$window" "$artifacts/status_window.png" || fail "no screenshot of the status window"
import -window root "$artifacts/desktop.png" 2>/dev/null || true

# --- "Quit": the last item ---
pick_menu_item -1
wait_for_exit ""
quitting=$(grep -c "tray_app: Quitting\.$" "$work/program/strandkeep.log" || true)
[[ $quitting -eq 2 ]] || fail "expected two Quitting. lines, found $quitting"

# --- "Quit" while a large file is being copied ---
# Sparse: it takes no disk until copied, and a stopped copy writes only what it had done.
truncate -s 8G "$work/source/big.bin"
start_program 2
pick_menu_item 2
wait_for 300 test -e "$work/backup/source/big.bin.sktmp" || fail "the copy of the large file did not start"
pick_menu_item -1
quit_chosen=$(date +%s%N)
wait_for_exit "during a backup"
echo "time to quit during a backup: $(( ($(date +%s%N) - quit_chosen) / 1000000 )) ms"
latest_run() {
    sqlite3 "$work/program/history.db" "SELECT outcome FROM runs WHERE job_id = '$job_id' ORDER BY rowid DESC LIMIT 1"
}
[[ "$(latest_run)" == "stopped" ]] || fail "the run quit during a backup is not recorded as stopped: '$(latest_run 2>&1)'"
[[ ! -e "$work/backup/source/big.bin.sktmp" ]] || fail "the stopped copy left its temporary file"
[[ ! -e "$work/backup/source/big.bin" ]] || fail "the stopped copy was put in place"
echo "--- strandkeep.log"
cat "$work/program/strandkeep.log"
echo "PASS"
