#!/usr/bin/env bash
# The real program where no display can be reached: it never aborts. A first copy logs at
# CRITICAL, says on standard error what happened and how to fix it, and ends with status 1;
# a refused second copy skips its box and ends with status 0.
# $1: the folder of the built programs. Needs no display itself.
set -euo pipefail

bin_dir=${1:?usage: no_display.sh <bin folder>}
work=$(mktemp -d)
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    for file in strandkeep.log err.txt; do
        [[ -f "$work/$file" ]] && { echo "--- $file" >&2; cat "$work/$file" >&2; }
    done
    exit 1
}

cp "$bin_dir/strandkeep" "$work/"
cp -r "$bin_dir/assets" "$work/"
export XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config"
unset STRANDKEEP_UPDATE_SUCCESSOR

# Runs the program with the display variables given as arguments (all others removed);
# prints its exit status.
run_with() {
    local status=0
    (cd "$work" && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$@" ./strandkeep \
        >"$work/out.txt" 2>"$work/err.txt") || status=$?
    echo "$status"
}

# 1. No display at all.
status=$(run_with)
[[ $status -eq 1 ]] || fail "no display: status $status, expected 1"
grep -q "no graphical display was found" "$work/err.txt" || fail "no display: nothing on standard error"
grep -q "set DISPLAY" "$work/err.txt" || fail "no display: no hint how to fix it"
grep -q "CRITICAL tray_app: Quorvex Strandkeep cannot start: no graphical display" "$work/strandkeep.log" ||
    fail "no display: no CRITICAL line"

# 2. A display that cannot be reached: the toolkit's fatal error is logged, no abort.
status=$(run_with DISPLAY=:737)
[[ $status -eq 1 ]] || fail "unreachable display: status $status, expected 1"
grep -q "CRITICAL tray_app: The desktop toolkit stopped the program" "$work/strandkeep.log" ||
    fail "unreachable display: no CRITICAL line"

# 3. A refused second copy: no box to show, still a normal end.
# This script holds the lock itself, as a first copy would.
mkdir -p "$work/cache"
exec 9>"$work/cache/QuorvexStrandkeep.lock"
flock --nonblock 9 || fail "could not take the lock for the test"
for display in "" "DISPLAY=:737"; do
    before=$(grep -c "already running" "$work/strandkeep.log" || true)
    # shellcheck disable=SC2086
    status=$(run_with $display)
    [[ $status -eq 0 ]] || fail "refused start with '${display:-no display}': status $status, expected 0"
    after=$(grep -c "already running" "$work/strandkeep.log" || true)
    [[ $after -eq $((before + 1)) ]] || fail "refused start with '${display:-no display}': no INFO line"
done
echo "--- strandkeep.log"
cat "$work/strandkeep.log"
echo "PASS"
