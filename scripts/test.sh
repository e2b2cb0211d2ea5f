#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit, integration and widget tests,
# and the end-to-end tests of the real program on a virtual X display with a tray host.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh default

jobs=$(nproc 2>/dev/null || echo 2)
export STRANDKEEP_TEST_JOBS="$jobs"
# xvfb-run gives the end-to-end tests a display; trayer is the notification area they dock into.
exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" bash -c '
  trayer --edge top --align right --widthtype request --height 24 --transparent false >/dev/null 2>&1 &
  tray=$!
  for _ in $(seq 50); do xdotool search --classname trayer >/dev/null 2>&1 && break; sleep 0.1; done
  ctest --test-dir build --output-on-failure -j "$STRANDKEEP_TEST_JOBS"
  rc=$?
  kill $tray 2>/dev/null
  exit $rc'
