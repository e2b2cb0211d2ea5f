#!/usr/bin/env bash
# Runs a command on a virtual X display with a notification area (trayer) for the tray icon,
# as the end-to-end and widget tests need it; exits with the command's status.
#
#   scripts/with-tray-display.sh COMMAND [ARG...]
set -euo pipefail
exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" bash -c '
  trayer --edge top --align right --widthtype request --height 24 --transparent false >/dev/null 2>&1 &
  tray=$!
  for _ in $(seq 50); do xdotool search --classname trayer >/dev/null 2>&1 && break; sleep 0.1; done
  "$@"
  rc=$?
  kill $tray 2>/dev/null
  exit $rc' with-tray-display "$@"
