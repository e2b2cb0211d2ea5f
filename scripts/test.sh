#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit, integration and widget tests,
# and the end-to-end tests of the real program on a virtual X display with a tray host; then the
# same for the Windows build, cross-compiled with MinGW-w64 and run under Wine
# (scripts/test-windows.sh). STRANDKEEP_SKIP_WINDOWS=1 runs the Linux part only.
# The Linux part ends with a short run of every fuzz target (scripts/fuzz.sh, about ten seconds
# each); STRANDKEEP_SKIP_FUZZ=1 leaves it out. Then the tests run again under the sanitizers
# (scripts/sanitizers.sh); STRANDKEEP_SKIP_SANITIZERS=1 leaves that out. Before those, the Debian
# package is built, checked, installed, run and removed (tests/package/deb_package.sh, root only
# for the installation); STRANDKEEP_SKIP_PACKAGE=1 leaves it out.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
bash scripts/build.sh default

jobs=$(nproc 2>/dev/null || echo 2)
# The end-to-end tests need a display and a notification area to dock into.
set +e
bash scripts/with-tray-display.sh ctest --test-dir build --output-on-failure -j "$jobs"
linux_rc=$?
set -e
echo "== Linux build and tests: $(( $(date +%s) - started )) s"
if [ "${STRANDKEEP_SKIP_PACKAGE:-0}" != 1 ]; then
  package_started=$(date +%s)
  set +e
  bash scripts/with-tray-display.sh bash tests/package/deb_package.sh build/bin
  package_rc=$?
  set -e
  echo "== Debian package: $(( $(date +%s) - package_started )) s (exit $package_rc)"
  [ $package_rc -eq 0 ] || linux_rc=$package_rc
fi
if [ "${STRANDKEEP_SKIP_FUZZ:-0}" != 1 ]; then
  fuzz_started=$(date +%s)
  set +e
  STRANDKEEP_SETUP_DONE=1 bash scripts/fuzz.sh 10
  fuzz_rc=$?
  set -e
  echo "== Fuzz targets, 10 s each: $(( $(date +%s) - fuzz_started )) s (exit $fuzz_rc)"
  [ $fuzz_rc -eq 0 ] || linux_rc=$fuzz_rc
fi
if [ "${STRANDKEEP_SKIP_SANITIZERS:-0}" != 1 ]; then
  set +e
  STRANDKEEP_SETUP_DONE=1 bash scripts/sanitizers.sh
  sanitizers_rc=$?
  set -e
  [ $sanitizers_rc -eq 0 ] || linux_rc=$sanitizers_rc
fi
if [ "${STRANDKEEP_SKIP_WINDOWS:-0}" = 1 ]; then
  exit $linux_rc
fi

set +e
STRANDKEEP_SETUP_DONE=1 bash scripts/test-windows.sh
windows_rc=$?
set -e
echo "== Linux and Windows builds and tests: $(( $(date +%s) - started )) s" \
     "(Linux tests: exit $linux_rc, Windows tests: exit $windows_rc)"
[ $linux_rc -eq 0 ] && [ $windows_rc -eq 0 ]
