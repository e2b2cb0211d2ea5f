#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang with AddressSanitizer and UBSan, Linux only)
# and runs each for a while, starting from its seeds in fuzz/corpus/<target>/.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     default: 600 seconds each, every target
#
# New inputs that reach more code are kept in build-fuzz/corpus/<target>/ (not in the
# repository; copy a small, telling one into fuzz/corpus/ by hand), crashes in
# build-fuzz/crashes/<target>/. Prints the executions per target; exits non-zero when a target
# found a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
shift || true

if [ "${STRANDKEEP_SETUP_DONE:-0}" != 1 ]; then
  bash scripts/setup.sh
fi
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=()
  for dir in fuzz/corpus/*/; do
    targets+=("$(basename "$dir")")
  done
fi

failed=()
printf '%-20s %12s %10s %8s  %s\n' target executions exec/s seconds result
for target in "${targets[@]}"; do
  binary="build-fuzz/fuzz/${target}_fuzz"
  [ -x "$binary" ] || { echo "No fuzz target $target (expected $binary)." >&2; exit 2; }
  work="build-fuzz/corpus/$target"
  crashes="build-fuzz/crashes/$target"
  mkdir -p "$work" "$crashes"
  log="build-fuzz/$target.log"
  set +e
  # One process and one job: the machine is shared. -timeout catches inputs that hang.
  "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$crashes/" "$work" "fuzz/corpus/$target" >"$log" 2>&1
  rc=$?
  set -e
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  result=ok
  if [ $rc -ne 0 ]; then
    result="FAILED (exit $rc; see $log and $crashes/)"
    failed+=("$target")
  fi
  printf '%-20s %12s %10s %8s  %s\n' "$target" "${runs:-?}" "${rate:-?}" "$seconds" "$result"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "Fuzz targets that found a failure: ${failed[*]}" >&2
  exit 1
fi
