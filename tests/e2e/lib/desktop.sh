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
