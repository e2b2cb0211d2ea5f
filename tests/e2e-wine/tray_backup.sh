#!/usr/bin/env bash
# The Windows program under Wine on an X display with a tray host, set up with one job whose
# destination was designated beforehand: the icon docks, the tray menu's "Back up now" (clicked
# with xdotool) backs the job up, "Quit" ends the program with status 0 and "Quitting." twice in
# the log, and the history records an ok run. Screenshots are kept.
# $1: the folder of the built programs (strandkeep.exe, strandkeep-run.exe, assets/).
# $2 (optional): a folder that holds the program already (an installed copy), run where it is,
# with its settings replaced; by default the built program is copied to a temporary folder.
# Screenshots go to $STRANDKEEP_E2E_ARTIFACTS. Wine's prefix is the caller's (WINEPREFIX).
set -euo pipefail

bin_dir=${1:?usage: tray_backup.sh <bin folder> [<program folder>]}
program_dir=${2:-}
artifacts=${STRANDKEEP_E2E_ARTIFACTS:-$PWD/e2e-artifacts}/wine_tray_backup
log_file=""
here=$(dirname "$0")
source "$here/../e2e/lib/desktop.sh"
source "$here/lib/wine.sh"
require_desktop sqlite3 cmp
require_wine
for program in strandkeep.exe strandkeep-run.exe; do
    [[ -f "$bin_dir/$program" ]] || { echo "FAIL: $bin_dir/$program is not built" >&2; exit 1; }
done

work=$(mktemp -d)
app=""
if [[ -z "$program_dir" ]]; then
    program_dir=$work/program
    mkdir -p "$program_dir"
    cp "$bin_dir/strandkeep.exe" "$program_dir/"
    cp -r "$bin_dir/assets" "$program_dir/"
fi
[[ -f "$program_dir/strandkeep.exe" ]] || { echo "FAIL: $program_dir holds no strandkeep.exe" >&2; exit 1; }
log_file="$program_dir/strandkeep.log"
trap cleanup EXIT

mkdir -p "$artifacts" "$work/source/sub" "$work/backup"
rm -f "$artifacts/failure.png"  # from an earlier run

# The tray must be empty: the icon that docks is then the program's.
[[ -z "$(docked_icons)" ]] || fail "another icon is docked in the tray already"

# --- A source folder, a designated destination and the settings that name them ---
echo "first file" >"$work/source/a.txt"
echo "second file" >"$work/source/sub/b.txt"
head -c 100000 /dev/urandom >"$work/source/sub/c.bin"
job_id=job-0123456789ab
source_win=$(win_path "$work/source")
backup_win=$(win_path "$work/backup")
wine "$bin_dir/strandkeep-run.exe" designate "$backup_win" "$job_id" "Documents" >/dev/null ||
    fail "could not designate the destination"
[[ -f "$work/backup/_strandkeep.json" ]] || fail "the designation wrote no marker"
# Settings sit beside the executable on Windows too (config.json in the program's folder).
cat >"$program_dir/config.json" <<JSON
{
  "jobs": [
    {
      "id": "$job_id",
      "name": "Documents",
      "destination": "$(json_text "$backup_win")",
      "exclude": [],
      "retention_days": 90,
      "sources": [{"path": "$(json_text "$source_win")", "alias": "source"}]
    }
  ],
  "schedule_enabled": false,
  "catch_up_missed": false,
  "catch_up_delay_minutes": 0,
  "autostart_enabled": false,
  "update_enabled": false
}
JSON

# --- Start: the start line is logged and the icon docks ---
(cd "$program_dir" && exec wine ./strandkeep.exe >"$work/program.out" 2>&1) &
app=$!
wait_for 300 log_has "Quorvex Strandkeep v${STRANDKEEP_VERSION:?set by the test run} starting." || fail "no start line"
wait_for 300 docked_icon || fail "the tray icon did not dock"
echo "tray icon docked: $(docked_icon)"

# --- "Back up now": the second item ---
pick_tray_menu_item "$app" 2 menu_back_up_now.png
wait_for 150 log_has "Backup started: Documents (manual)" || fail "Back up now did not start the job"
wait_for 600 log_has "Backup finished:" || fail "the backup did not finish"
for file in a.txt sub/b.txt sub/c.bin; do
    cmp -s "$work/source/$file" "$work/backup/source/$file" || fail "$file was not copied as it is"
done

# --- The status window, as the user sees it ---
window_shown() {
    xdotool search --all --onlyvisible --pid "$app" --name "^Quorvex Strandkeep\$" 2>/dev/null | head -1 | grep .
}
wait_for 100 window_shown || fail "the status window is not shown"
sleep 1
import -window "$(window_shown)" "$artifacts/status_window.png" || fail "no screenshot of the status window"
import -window root "$artifacts/desktop.png" 2>/dev/null || true

# --- "Quit": the last item ---
pick_tray_menu_item "$app" -1 menu_quit.png
expect_clean_end "$app" 300
app=""
quitting=$(tr -d '\r' <"$log_file" | grep -c "tray_app: Quitting\.$" || true)
[[ $quitting -eq 2 ]] || fail "expected two Quitting. lines, found $quitting"

# The history holds the run: outcome and number of new files. Read once the program has ended:
# Linux's SQLite and the Windows program's do not see each other's file locks.
history_row=$(sqlite3 -readonly "$program_dir/history.db" \
    "SELECT outcome || ' ' || new_files FROM runs WHERE job_id = '$job_id'" 2>&1) || true
[[ "$history_row" == "ok 3" ]] || fail "the history does not hold the run: '$history_row'"
echo "--- strandkeep.log"
cat "$log_file"
echo "PASS"
