#!/usr/bin/env bash
# The windows drawn on a real X display: runs the window screenshot program with the xcb
# platform, so the pictures show what a user's desktop shows (fonts, style, icons), and keeps
# them as PNG files for a person to look at.
# $1: the folder of the built programs. Screenshots go to $STRANDKEEP_E2E_ARTIFACTS/windows.
set -euo pipefail

bin_dir=${1:?usage: windows_screens.sh <bin folder>}
program=$(dirname "$bin_dir")/tests/window_screenshots_test
artifacts=${STRANDKEEP_E2E_ARTIFACTS:-$PWD/e2e-artifacts}/windows
if [[ -z "${DISPLAY:-}" ]]; then
    echo "FAIL: DISPLAY is not set; run the end-to-end tests through scripts/test.sh" >&2
    exit 1
fi
if [[ ! -x "$program" ]]; then
    echo "FAIL: $program is missing; build the tests first" >&2
    exit 1
fi

mkdir -p "$artifacts"
QT_QPA_PLATFORM=xcb STRANDKEEP_E2E_ARTIFACTS="$artifacts" "$program"
for name in status_no_jobs status_ok status_failures status_running settings job_editor job_editor_new; do
    [[ -s "$artifacts/$name.png" ]] || { echo "FAIL: $name.png was not written" >&2; exit 1; }
done
echo "Screenshots in $artifacts"
