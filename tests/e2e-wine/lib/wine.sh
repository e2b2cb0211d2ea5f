# Shared by the end-to-end scripts for the Windows program under Wine, on top of
# tests/e2e/lib/desktop.sh (source that first). The caller's environment chooses the Wine prefix
# (WINEPREFIX) and provides the display and the tray host.

# Fails at once without Wine.
require_wine() {
    command -v wine >/dev/null || { echo "FAIL: wine is missing" >&2; exit 1; }
    command -v xwininfo >/dev/null || { echo "FAIL: xwininfo is missing (x11-utils)" >&2; exit 1; }
    # The program must choose its own platform (the Windows one), whatever the caller set for
    # other tests.
    unset WINEQT_QPA_PLATFORM WINEQT_QPA_FONTDIR QT_QPA_PLATFORM
}

# The Windows form of an absolute Linux path: Wine's drive Z: is the Linux root.
win_path() {
    local path=$1
    echo "Z:${path//\//\\}"
}

# $1 with backslashes and quotes escaped for a JSON string.
json_text() {
    local text=${1//\\/\\\\}
    echo "${text//\"/\\\"}"
}

# Icons docked in the tray host, one "window x y width height" line each (absolute position).
# Under Wine a program's tray icon is a window of Wine's explorer.exe, embedded by the tray host
# (trayer's "panel" window); it is recognised as an icon-sized window with a class inside the
# panel. The tray host's own sockets carry no class.
docked_icons() {
    local panel
    for panel in $(xdotool search --class '^trayer$' 2>/dev/null); do
        xwininfo -tree -id "$panel" 2>/dev/null |
            sed -nE 's/^ *(0x[0-9a-f]+) .*\("[^"]+" "[^"]+"\) +([0-9]+)x([0-9]+)[+-][0-9-]+[+-][0-9-]+ +\+(-?[0-9]+)\+(-?[0-9]+)$/\1 \4 \5 \2 \3/p' |
            while read -r window x y w h; do
                if [[ $w -ge 16 && $w -le 32 && $h -ge 16 && $h -le 32 && ($x -ne 0 || $y -ne 0) ]]; then
                    echo "$window $x $y $w $h"
                fi
            done
    done
}

# The one docked icon (fails when there is none, or more than one).
docked_icon() {
    local icons
    icons=$(docked_icons)
    [[ -n "$icons" && $(wc -l <<<"$icons") -eq 1 ]] || return 1
    echo "$icons"
}

# Opens the tray menu of process $1 with a right click on the docked icon and picks the item
# `$2` steps down from the top (Down key presses), or `-1` for the last item. The menu must be
# a window of that process. A screenshot of the open menu goes to $artifacts/$3.
pick_tray_menu_item() {
    local pid=$1 steps=$2 shot=$3 icon_x icon_y icon_w icon_h
    read -r _ icon_x icon_y icon_w icon_h < <(docked_icon) || fail "no icon is docked"
    # A click that comes while the program is still busy starting can be lost: click again.
    local attempt
    for ((attempt = 0; ; attempt++)); do
        [[ $attempt -lt 5 ]] || fail "the tray menu did not open"
        xdotool mousemove $((icon_x + icon_w / 2)) $((icon_y + icon_h / 2)) click 3
        wait_for 50 menu_of "$pid" && break
        echo "the tray menu did not open; clicking the icon again" >&2
    done
    sleep 0.3
    if [[ $steps -lt 0 ]]; then
        xdotool key --clearmodifiers Up
    else
        for ((i = 0; i < steps; i++)); do xdotool key --clearmodifiers Down; done
    fi
    sleep 0.2
    import -window root "$artifacts/$shot" 2>/dev/null || true
    xdotool key --clearmodifiers Return
}

# Waits up to $2 tenths of a second for process $1 (a child of this shell) to end and checks
# that it ended with status 0.
expect_clean_end() {
    local pid=$1 tenths=$2 status=0
    wait_for "$tenths" bash -c "! kill -0 $pid" || fail "process $pid did not end"
    wait "$pid" || status=$?
    [[ $status -eq 0 ]] || fail "the program ended with status $status"
}
