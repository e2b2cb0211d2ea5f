#!/usr/bin/env bash
# The long run of the fault suite (tests/faults): hundreds of kills of a running backup and of a
# settings save, many rounds of a file changing while it is copied, and the destination and
# source faults; prints the figures of each. CI runs the same tests with few kills.
#   scripts/fault-suite.sh [KILLS]        (default 200; needs root for the mounts and for "nobody")
# STRANDKEEP_FAULT_SEED=N replays the random moments of an earlier run (each test prints its seed).
# Exit status: 0 when every enabled fault test passed.
set -euo pipefail
cd "$(dirname "$0")/.."
kills="${1:-200}"
started=$(date +%s)

if [ "${STRANDKEEP_SETUP_DONE:-0}" != 1 ]; then
  bash scripts/setup.sh
fi
cmake --preset default >/dev/null
cmake --build --preset default -j2 --target killed_run_test settings_kill_test settings_saver \
  destination_fault_test source_fault_test strandkeep-run

log_dir=$(mktemp -d)
trap 'rm -rf "$log_dir"' EXIT
failed=0

# Runs one test program with the given environment; prints its figures, or its whole output
# when it fails.
run() {
  local name=$1
  shift
  local rc=0
  env "$@" "build/tests/$name" >"$log_dir/$name.log" 2>&1 || rc=$?
  grep -E "seed|figures|rounds" "$log_dir/$name.log" || true
  if [ $rc -ne 0 ]; then
    cat "$log_dir/$name.log"
    echo "== $name: FAILED"
    failed=1
  else
    echo "== $name: passed ($(grep -c '^\[       OK \]' "$log_dir/$name.log") tests," \
         "$(grep -c '^\[  SKIPPED \]' "$log_dir/$name.log") skipped)"
  fi
}

run killed_run_test STRANDKEEP_FAULT_KILLS="$kills"
run settings_kill_test STRANDKEEP_FAULT_SETTINGS_KILLS=$((kills * 2))
run source_fault_test STRANDKEEP_FAULT_CHANGE_ROUNDS=$((kills / 2))
run destination_fault_test

echo "== Fault suite: $(( $(date +%s) - started )) s, $kills kills; exit $failed"
exit $failed
