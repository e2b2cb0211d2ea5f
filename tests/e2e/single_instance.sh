#!/usr/bin/env bash
# The real program on an X display with a tray host: the first copy starts and docks its icon,
# a second copy says "already running" in a box and ends with status 0 without reading the
# settings, and the first copy ends through its tray menu's "Quit".
# $1: the folder of the built programs. Screenshots go to $STRANDKEEP_E2E_ARTIFACTS.
set -euo pipefail

bin_dir=${1:?usage: single_instance.sh <bin folder>}
artifacts=${STRANDKEEP_E2E_ARTIFACTS:-$PWD/e2e-artifacts}/single_instance
log_file=""
source "$(dirname "$0")/lib/desktop.sh"
require_desktop

work=$(mktemp -d)
first=""
log_file="$work/strandkeep.log"
trap 'app=$first; cleanup' EXIT

visible_window_named() { xdotool search --all --onlyvisible --pid "$1" --name "^$2\$" 2>/dev/null | head -1; }

# Opens the tray menu of process $1 (icon at $2,$3 sized $4x$5), takes screenshot $6, chooses
# its last item "Quit" and waits for a normal end.
quit_from_tray() {
    local pid=$1 ix=$2 iy=$3 iw=$4 ih=$5 shot=$6 menu="" window status
    xdotool mousemove $((ix + iw / 2)) $((iy + ih / 2)) click 3
    for ((try = 0; try < 50; try++)); do
        [[ -z "$menu" ]] || break
        sleep 0.1
        for window in $(xdotool search --onlyvisible --pid "$pid" 2>/dev/null); do
            eval "$(xdotool getwindowgeometry --shell "$window")"
            if [[ $WIDTH -gt 32 && $WIDTH -lt 400 && $HEIGHT -gt 10 && $HEIGHT -lt 400 ]]; then
                menu="$window $X $Y $WIDTH $HEIGHT"
            fi
        done
    done
    [[ -n "$menu" ]] || fail "the tray menu did not open"
    local mx my mw mh
    read -r _ mx my mw mh <<<"$menu"
    sleep 0.3
    import -window root "$artifacts/$shot"
    xdotool mousemove $((mx + mw / 2)) $((my + mh - 12))
    sleep 0.2
    xdotool click 1
    wait_for 100 bash -c "! kill -0 $pid" || fail "the program did not quit from its tray menu"
    status=0
    wait "$pid" || status=$?
    [[ $status -eq 0 ]] || fail "the program ended with status $status after Quit"
}

mkdir -p "$artifacts" "$work/runtime" "$work/home"
chmod 700 "$work/runtime"
cp "$bin_dir/strandkeep" "$work/"
cp -r "$bin_dir/assets" "$work/"
export XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime" \
    HOME="$work/home" QT_QPA_PLATFORM=xcb
unset STRANDKEEP_UPDATE_SUCCESSOR STRANDKEEP_UPDATE_HANDOVER WAYLAND_DISPLAY

# --- First copy: starts and docks ---
(cd "$work" && exec ./strandkeep >"$work/first.out" 2>&1) &
first=$!
wait_for 150 log_has "Quorvex Strandkeep v${STRANDKEEP_VERSION:?set by the test run} starting." || fail "no start line"
wait_for 150 tray_icon_of "$first" || fail "the tray icon did not dock"
read -r icon x y w h < <(tray_icon_of "$first")
echo "tray icon $icon docked at $x,$y (${w}x$h)"
sleep 0.5
import -window root "$artifacts/tray_docked.png"
[[ -f "$work/config.json" ]] || fail "the first copy did not create config.json"
[[ -f "$work/cache/QuorvexStrandkeep.lock" ]] || fail "no lock file"

# --- Second copy: refused, with a box, without reading the settings ---
# Damaged settings would be moved aside as config.json.broken by any copy that reads them.
printf '{ "jobs": [ damaged' >"$work/config.json"
touch -d '2001-02-03 04:05:06' "$work/config.json"
settings_before=$(stat -c '%y %s' "$work/config.json")
(cd "$work" && exec ./strandkeep >"$work/second.out" 2>&1) &
second=$!
wait_for 100 log_has "Another copy of Quorvex Strandkeep is already running. Exiting." ||
    fail "the second copy did not log the refusal"
wait_for 100 visible_window_named "$second" "Quorvex Strandkeep" || fail "no message box"
box=$(visible_window_named "$second" "Quorvex Strandkeep")
sleep 0.5
import -window root "$artifacts/already_running.png"
press_ok "$box" "$second"
wait_for 100 bash -c "! kill -0 $second" || fail "the second copy did not end after the box closed"
set +e
wait "$second"
second_status=$?
set -e
[[ $second_status -eq 0 ]] || fail "the second copy ended with status $second_status"
[[ "$(stat -c '%y %s' "$work/config.json")" == "$settings_before" ]] || fail "the second copy touched config.json"
[[ ! -e "$work/config.json.broken" ]] || fail "the second copy read the settings"
kill -0 "$first" 2>/dev/null || fail "the first copy died"
[[ $(grep -c "starting\." "$work/strandkeep.log") -eq 1 ]] || fail "the second copy started a controller"

# --- First copy: Quit from the tray menu ---
quit_from_tray "$first" "$x" "$y" "$w" "$h" tray_menu.png
first=""
[[ $(grep -c "tray_app: Quitting\." "$work/strandkeep.log") -ge 1 ]] || fail "no Quitting. line"

# --- A copy started by an update waits for its predecessor's lock ---
# This script holds the lock as the predecessor would; the successor must not inherit it.
exec 9>"$work/cache/QuorvexStrandkeep.lock"
flock --nonblock 9 || fail "could not take the lock for the successor test"
# Each try of the lock opens its file: a second open means the successor found the lock held and
# tried again, rather than giving up or starting.
inotifywait -m -e open --format open "$work/cache/QuorvexStrandkeep.lock" >"$work/lock-opens" 2>"$work/watch.err" &
watcher=$!
wait_for 100 grep -q "Watches established" "$work/watch.err" || fail "could not watch the lock file"
# The predecessor waits for the successor to remove its hand-over file, before the lock is free.
: >"$work/handover"
(cd "$work" && STRANDKEEP_UPDATE_SUCCESSOR=1 STRANDKEEP_UPDATE_HANDOVER="$work/handover" \
    exec ./strandkeep >"$work/successor.out" 2>&1 9>&-) &
first=$!
wait_for 100 bash -c "[[ \$(wc -l <'$work/lock-opens') -ge 2 ]]" || fail "the successor did not try the lock again"
[[ ! -e "$work/handover" ]] || fail "the successor gave no sign of life before its wait for the lock"
kill "$watcher" 2>/dev/null || true
kill -0 "$first" 2>/dev/null || fail "the successor gave up while the lock was held"
[[ $(grep -c "starting\." "$work/strandkeep.log") -eq 1 ]] || fail "the successor started while the lock was held"
exec 9>&-
wait_for 100 bash -c "[[ \$(grep -c 'starting\.' '$work/strandkeep.log') -eq 2 ]]" ||
    fail "the successor did not start once the lock was free"
wait_for 150 tray_icon_of "$first" || fail "the successor's tray icon did not dock"
read -r icon x y w h < <(tray_icon_of "$first")
quit_from_tray "$first" "$x" "$y" "$w" "$h" successor_menu.png
first=""
echo "--- strandkeep.log"
cat "$work/strandkeep.log"
echo "PASS"
