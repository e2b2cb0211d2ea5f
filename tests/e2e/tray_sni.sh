#!/usr/bin/env bash
# A StatusNotifierItem tray, as KDE Plasma and GNOME with AppIndicator have: on a session bus and
# a display of its own, with a watcher (status-notifier-watcher) and a host
# (gtk-sni-tray-standalone) running, the program registers its icon with the watcher and logs no
# warning. Its menu, read over com.canonical.dbusmenu, holds the tray items; a "clicked" event on
# "Back up now" backs the job up, one on "Quit" ends the program with status 0.
# $1: the folder of the built programs. Screenshots go to $STRANDKEEP_E2E_ARTIFACTS.
set -euo pipefail

bin_dir=${1:?usage: tray_sni.sh <bin folder>}
artifacts=${STRANDKEEP_E2E_ARTIFACTS:-$PWD/e2e-artifacts}/tray_sni
source "$(dirname "$0")/lib/desktop.sh"
skip_without Xvfb dbus-run-session dbus-send status-notifier-watcher gtk-sni-tray-standalone import sqlite3
[[ -x "$bin_dir/strandkeep-run" ]] || { echo "FAIL: $bin_dir/strandkeep-run is not built" >&2; exit 1; }
# A session bus of its own, which ends with the script.
if [[ -z "${STRANDKEEP_E2E_OWN_BUS:-}" ]]; then
    exec dbus-run-session -- env STRANDKEEP_E2E_OWN_BUS=1 bash "$0" "$@"
fi

work=$(mktemp -d)
app="" own_display="" watcher="" host=""
log_file="$work/program/strandkeep.log"
stop_all() {
    cleanup
    stop_process "$host"
    stop_process "$watcher"
    stop_process "$own_display"
}
trap stop_all EXIT
mkdir -p "$artifacts"
# GTK's accessibility bridge would start buses of its own for the host.
export NO_AT_BRIDGE=1

# Calls method $3 at object $2 of bus name $1 with the arguments that follow; prints the reply.
bus_call() {
    local service=$1 path=$2 method=$3
    shift 3
    dbus-send --session --print-reply --dest="$service" "$path" "$method" "$@"
}
name_owned() {
    bus_call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "string:$1" |
        grep -q "boolean true"
}
watcher_property() {
    bus_call org.kde.StatusNotifierWatcher /StatusNotifierWatcher org.freedesktop.DBus.Properties.Get \
        string:org.kde.StatusNotifierWatcher "string:$1"
}
host_registered() { watcher_property IsStatusNotifierHostRegistered | grep -q "boolean true"; }
# The registered items, one a line: a bus name, or a bus name followed by an object path.
registered_items() {
    watcher_property RegisteredStatusNotifierItems | sed -n 's/^ *string "\(.*\)"$/\1/p'
}
has_item() { [[ -n "$(registered_items)" ]]; }

start_own_display
set_up_one_job "$bin_dir"
# Under AddressSanitizer: whole stacks through Qt's uninstrumented D-Bus library, so that the
# meta objects it caches for the process's life are told apart from leaks of ours
# (scripts/sanitizers/lsan.supp). Builds without the sanitizer never read this.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}fast_unwind_on_malloc=0"

# Starts the watcher and the host, and waits until the host is registered with the watcher.
start_panel() {
    status-notifier-watcher >"$work/watcher.out" 2>&1 &
    watcher=$!
    wait_for 100 name_owned org.kde.StatusNotifierWatcher ||
        fail "the watcher did not take its name on the bus: $(cat "$work/watcher.out")"
    gtk-sni-tray-standalone >"$work/host.out" 2>&1 &
    host=$!
    wait_for 100 host_registered || fail "the host did not register with the watcher: $(cat "$work/host.out")"
}

# --- The watcher and the host, before the program ---
start_panel

# --- The program registers its item ---
start_one_job_program
wait_for 150 has_item || fail "the program's item was not registered with the watcher"
read -r item_service item_path < <(registered_items | head -1 | sed 's|/| /|')
item_path=${item_path:-/StatusNotifierItem}
echo "item registered: $item_service $item_path"
! log_has "The tray icon is not available" || fail "the tray was reported missing with a host running"
sleep 1
import -window root "$artifacts/host.png" 2>/dev/null || true

# --- Its menu over com.canonical.dbusmenu ---
menu_path=$(bus_call "$item_service" "$item_path" org.freedesktop.DBus.Properties.Get \
    string:org.kde.StatusNotifierItem string:Menu | sed -n 's/.*object path "\(.*\)"$/\1/p')
[[ -n "$menu_path" ]] || fail "the item has no menu"
layout=$(bus_call "$item_service" "$menu_path" com.canonical.dbusmenu.GetLayout int32:0 int32:-1 array:string:)
# The id of the menu item labelled $1: the last id that comes before its label in the layout.
menu_id() { awk -v label="string \"$1\"" '$1 == "int32" { id = $2 } index($0, label) { print id; exit }' <<<"$layout"; }
for label in Status "Back up now" Settings "Open log folder" "Check for updates" Quit; do
    [[ -n "$(menu_id "$label")" ]] || fail "the menu has no item \"$label\": $layout"
done
click() {
    bus_call "$item_service" "$menu_path" com.canonical.dbusmenu.Event "int32:$(menu_id "$1")" string:clicked \
        variant:int32:0 uint32:0 >/dev/null || fail "the click on \"$1\" was not delivered"
}

click "Back up now"
wait_for 100 log_has "Backup started: Documents (manual)" || fail "Back up now did not start the job"
check_one_job_backed_up

click Quit
wait_for_exit
echo "PASS"
