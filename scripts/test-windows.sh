#!/usr/bin/env bash
# Builds the Windows program (strandkeep.exe, strandkeep-run.exe), its installer and every test
# program with MinGW-w64 and makensis (preset "windows", into build-win/), and runs all tests
# under Wine: the end-to-end tests on a virtual X display with a tray host, as scripts/test.sh
# does for Linux.
# Installs what is missing and prepares the Windows libraries first (scripts/windows-deps.sh,
# cached once per machine). Extra arguments go to ctest (e.g. -R core).
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
phase() { echo "== $1 ($(( $(date +%s) - started )) s since the start)"; }

[ "${STRANDKEEP_SETUP_DONE:-0}" = 1 ] || bash scripts/setup.sh
export STRANDKEEP_WIN_DEPS=${STRANDKEEP_WIN_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/strandkeep/windows-deps}
bash scripts/windows-deps.sh
phase "Windows libraries ready"

# One Wine prefix per build folder; no Mono or Gecko installers, no Wine debug chatter.
mkdir -p build-win
export WINEPREFIX=${WINEPREFIX:-$PWD/build-win/.wineprefix}
export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree=;mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  DISPLAY= wineboot --init >/dev/null 2>&1
  wineserver -w
  phase "Wine prefix created"
fi

cmake --preset windows >/dev/null
nice -n 10 cmake --build --preset windows
# The installer around the program just built (tests/e2e-wine/installer.sh installs it).
nice -n 10 cmake --build --preset windows --target installer
phase "Windows build done"

jobs=${STRANDKEEP_TEST_JOBS:-$(nproc 2>/dev/null || echo 2)}
export STRANDKEEP_TEST_JOBS=$jobs
# A wineserver kept alive for each group of tests, and Wine's own services started before the
# tests (with no output of theirs): each test program then starts in a fraction of a second, and
# no Wine daemon holds on to the output of a test. The end-to-end tests get a Wine session of
# their own (its tray windows fresh) and run one at a time; trayer is the notification area they
# dock into.
set +e
xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" bash -c '
  trayer --edge top --align right --widthtype request --height 24 --transparent false >/dev/null 2>&1 &
  tray=$!
  for _ in $(seq 50); do xdotool search --classname trayer >/dev/null 2>&1 && break; sleep 0.1; done
  wine_session() {
    wineserver -k >/dev/null 2>&1; wineserver -w
    wineserver -p </dev/null >/dev/null 2>&1
    wine cmd /c exit </dev/null >/dev/null 2>&1
  }
  wine_session
  ctest --test-dir build-win --output-on-failure -j "$STRANDKEEP_TEST_JOBS" -LE e2e "$@"
  units=$?
  wine_session
  ctest --test-dir build-win --output-on-failure -L e2e "$@"
  e2e=$?
  wineserver -k
  kill $tray 2>/dev/null
  exit $(( units | e2e ))' bash "$@"
rc=$?
set -e
phase "Windows tests done"
exit $rc
