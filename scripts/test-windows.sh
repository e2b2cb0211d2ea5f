#!/usr/bin/env bash
# Builds the Windows programs and test programs with MinGW-w64 (preset "windows", into
# build-win/) and runs the tests under Wine. Installs what is missing and prepares the Windows
# libraries first (scripts/windows-deps.sh, cached in build-win-deps/).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/windows-deps.sh

# One Wine prefix per build folder; no Mono or Gecko installers, no Wine debug chatter.
mkdir -p build-win
export WINEPREFIX=${WINEPREFIX:-$PWD/build-win/.wineprefix}
export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree=;mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  DISPLAY= wineboot --init >/dev/null 2>&1
  wineserver -w
fi

cmake --preset windows >/dev/null
# The core libraries, strandkeep-run and the test programs of the folders below. The desktop
# layer (Qt program and tests/app) joins with STRANDKEEP_WIN_ALL=1 once it builds for Windows.
dirs=(base core runs settings update)
targets=(strandkeep-run)
for dir in "${dirs[@]}"; do
  for test_source in tests/"$dir"/*_test.cpp; do targets+=("$(basename "$test_source" .cpp)"); done
done
if [ "${STRANDKEEP_WIN_ALL:-0}" = 1 ]; then
  nice -n 19 cmake --build --preset windows
else
  nice -n 19 cmake --build --preset windows --target "${targets[@]}"
fi

# A wineserver kept alive for the whole run, and Wine's own services started before the tests:
# each test program then starts in a fraction of a second, and no Wine daemon holds on to the
# output of a test.
wineserver -p </dev/null >/dev/null 2>&1 || true  # may already be running
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
jobs=${STRANDKEEP_TEST_JOBS:-2}
set +e
if [ "${STRANDKEEP_WIN_ALL:-0}" = 1 ]; then
  ctest --test-dir build-win --output-on-failure -j "$jobs" -LE e2e "$@"
else
  ctest --test-dir build-win --output-on-failure -j "$jobs" -R "^($(IFS='|'; echo "${dirs[*]}"))\\." "$@"
fi
rc=$?
set -e
wineserver -k || true
exit $rc
