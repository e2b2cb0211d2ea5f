#!/usr/bin/env bash
# Installs what is missing, builds the program (only the program: no tests), and starts it from
# build/bin/. Its settings, history and log are written beside the executable, in build/bin/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh default strandkeep
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "There is no graphical session here (DISPLAY is not set)." >&2
  echo "Start it from a desktop session, or under a virtual display: xvfb-run -a bash scripts/run.sh" >&2
  exit 1
fi
exec build/bin/strandkeep
