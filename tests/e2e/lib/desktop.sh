# Shared by the end-to-end scripts: checks of the desktop, waiting, failure reports and the
# docked tray icon. Source it after setting:
#   artifacts  folder for screenshots      log_file  the program's log (shown on failure)
#   work       temporary folder (removed on exit)
#   app        pid of the running program, or "" (killed on exit)

# Fails at once without a display or the X tools; scripts/test.sh provides both.
require_desktop() {
    if [[ -z "${DISPLAY:-}" ]]; then
        echo "FAIL: DISPLAY is not set; run the end-to-end tests through scripts/test.sh" >&2
        exit 1
    fi
    local tool
    for tool in xdotool import "$@"; do
        command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/setup.sh)" >&2; exit 1; }
    done
}

cleanup() {
    if [[ -n "${app:-}" ]] && kill -0 "$app" 2>/dev/null; then
        kill -9 "$app" 2>/dev/null || true
    fi
    rm -rf "$work"
}

fail() {
    echo "FAIL: $*" >&2
    if [[ -f "$log_file" ]]; then
        echo "--- strandkeep.log" >&2
        cat "$log_file" >&2
    fi
    import -window root "$artifacts/failure.png" 2>/dev/null || true
    exit 1
}

# Waits up to $1 tenths of a second for the command that follows to succeed.
wait_for() {
    local tenths=$1
    shift
    for ((i = 0; i < tenths; i++)); do
        if "$@" >/dev/null 2>&1; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

log_has() { grep -qF -- "$1" "$log_file"; }

# The docked tray icon of process $1: a small window of that process away from (0,0).
tray_icon_of() {
    local pid=$1 window geometry
    for window in $(xdotool search --pid "$pid" 2>/dev/null); do
        geometry=$(xdotool getwindowgeometry --shell "$window" 2>/dev/null) || continue
        eval "$geometry"
        if [[ $WIDTH -le 32 && $HEIGHT -le 32 && $WIDTH -ge 16 && ($X -ne 0 || $Y -ne 0) ]]; then
            echo "$window $X $Y $WIDTH $HEIGHT"
            return 0
        fi
    done
    return 1
}

# The open tray menu of process $1: a visible popup taller than one item.
menu_of() {
    local pid=$1 window
    for window in $(xdotool search --onlyvisible --pid "$pid" 2>/dev/null); do
        eval "$(xdotool getwindowgeometry --shell "$window" 2>/dev/null)"
        if [[ $WIDTH -gt 32 && $HEIGHT -gt 60 && $HEIGHT -lt 400 && $WIDTH -lt 400 ]]; then
            echo "$window $X $Y $WIDTH $HEIGHT"
            return 0
        fi
    done
    return 1
}

# Closes message box window $1 of process $2 with its default button (OK). Without a window
# manager the keyboard follows the pointer: put it on the box, then press Return; if that is
# lost, click OK at the box's lower right.
press_ok() {
    local box=$1 pid=$2
    eval "$(xdotool getwindowgeometry --shell "$box")"
    xdotool mousemove $((X + WIDTH / 2)) $((Y + 20))
    xdotool windowfocus --sync "$box" 2>/dev/null || xdotool windowfocus "$box" 2>/dev/null || true
    xdotool key --clearmodifiers Return
    if ! wait_for 30 bash -c "! kill -0 $pid"; then
        xdotool mousemove $((X + WIDTH - 50)) $((Y + HEIGHT - 25)) click 1
    fi
}

# The exit status that CTest reports as a skipped test.
SKIP_STATUS=77

# Skips the test (exit 77) when one of the programs named is not installed. scripts/setup.sh
# installs them all, so in CI (CI set) a missing one is a failure: a skip there would hide a
# missing install step.
skip_without() {
    local tool
    for tool in "$@"; do
        if ! command -v "$tool" >/dev/null; then
            if [[ -n "${CI:-}" ]]; then
                echo "FAIL: $tool is not installed (bash scripts/setup.sh installs it)" >&2
                exit 1
            fi
            echo "SKIP: $tool is not installed (bash scripts/setup.sh installs it)"
            exit "$SKIP_STATUS"
        fi
    done
}

# Starts an X server of its own (no tray host on it, whatever the calling display has) and
# exports its DISPLAY; its pid goes to `own_display`.
start_own_display() {
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.out" 2>&1 &
    own_display=$!
    wait_for 100 test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.out")"
    export DISPLAY=":$(head -1 "$work/display")"
}

# Ends the background process $1 (a pid, or "") and waits for it.
stop_process() {
    [[ -n "${1:-}" ]] || return 0
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

# A program folder $work/program with the built program, and settings with one job
# ($job_id, "Documents") that backs $work/source up to the designated $work/backup.
set_up_one_job() {
    local bin_dir=$1
    mkdir -p "$work/runtime" "$work/program" "$work/source/sub" "$work/backup"
    chmod 700 "$work/runtime"
    cp "$bin_dir/strandkeep" "$work/program/"
    cp -r "$bin_dir/assets" "$work/program/"
    export XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime"
    export QT_QPA_PLATFORM=xcb
    unset STRANDKEEP_UPDATE_SUCCESSOR WAYLAND_DISPLAY
    echo "first file" >"$work/source/a.txt"
    echo "second file" >"$work/source/sub/b.txt"
    job_id=job-0123456789ab
    "$bin_dir/strandkeep-run" designate "$work/backup" "$job_id" "Documents" >/dev/null ||
        fail "could not designate the destination"
    cat >"$work/program/config.json" <<JSON
{
  "jobs": [
    {
      "id": "$job_id",
      "name": "Documents",
      "destination": "$work/backup",
      "exclude": [],
      "retention_days": 90,
      "sources": [{"path": "$work/source", "alias": "source"}]
    }
  ],
  "schedule_enabled": false,
  "catch_up_missed": false,
  "catch_up_delay_minutes": 0,
  "autostart_enabled": false,
  "update_enabled": false
}
JSON
}

# Starts the program of set_up_one_job (pid in `app`) and waits for its start line.
start_one_job_program() {
    (cd "$work/program" && exec ./strandkeep >>"$work/program.out" 2>&1) &
    app=$!
    wait_for 150 log_has "Quorvex Strandkeep v${STRANDKEEP_VERSION:?set by the test run} starting." ||
        fail "no start line"
}

# The history of set_up_one_job's program holds one run of its job, and that run was ok.
history_has_ok_run() {
    [[ "$(sqlite3 "$work/program/history.db" "SELECT outcome FROM runs WHERE job_id = '$job_id'")" == ok ]]
}

# The job of set_up_one_job ran to the end: both files copied, the history holds an ok run.
check_one_job_backed_up() {
    wait_for 300 test -f "$work/backup/source/sub/b.txt" || fail "the backup did not copy the files"
    cmp -s "$work/source/a.txt" "$work/backup/source/a.txt" || fail "a.txt was not copied"
    wait_for 100 history_has_ok_run || fail "the history does not hold an ok run"
}

# Opens the tray menu of the docked icon at $icon_x,$icon_y ($icon_w x $icon_h) and picks the item
# `$1` steps down from the top (Down key presses), or `-1` for the last item; the open menu's
# screenshot goes to $artifacts/menu_$1.png.
pick_menu_item() {
    local steps=$1
    xdotool mousemove $((icon_x + icon_w / 2)) $((icon_y + icon_h / 2)) click 3
    wait_for 50 menu_of "$app" || fail "the tray menu did not open"
    sleep 0.3
    if [[ $steps -lt 0 ]]; then
        xdotool key --clearmodifiers Up
    else
        for ((i = 0; i < steps; i++)); do xdotool key --clearmodifiers Down; done
    fi
    sleep 0.2
    import -window root "$artifacts/menu_$steps.png" 2>/dev/null || true
    xdotool key --clearmodifiers Return
}

# Waits for the program to end after "Quit" and checks that its exit status is 0; $1 says when
# (for the failure message).
wait_for_exit() {
    wait_for 150 bash -c "! kill -0 $app" || fail "the program did not quit from the menu ${1:-}"
    set +e
    wait "$app"
    local status=$?
    set -e
    app=""
    [[ $status -eq 0 ]] || fail "the program ended with status $status ${1:-}"
}
