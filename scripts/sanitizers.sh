#!/usr/bin/env bash
# Builds and runs the tests under the sanitizers:
#   asan  every Linux test, built with AddressSanitizer (with LeakSanitizer) and
#         UndefinedBehaviorSanitizer (preset "asan", into build-asan/)
#   tsan  the tests of the threads that share state: the backup worker, the history store, the
#         controller, the update client and policy, and the engine with its walks' reading
#         threads (preset "tsan", into build-tsan/)
#
#   scripts/sanitizers.sh [asan|tsan]...     default: both
#
# Any report fails the test that caused it. The only suppressions are for reports inside
# Debian's uninstrumented libraries (scripts/sanitizers/*.supp, each with its reason).
set -euo pipefail
cd "$(dirname "$0")/.."
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(asan tsan)
if [ "${STRANDKEEP_SETUP_DONE:-0}" != 1 ]; then
  bash scripts/setup.sh
fi
jobs=$(nproc 2>/dev/null || echo 2)
supp="$PWD/scripts/sanitizers"
# The tests of shared state between threads: worker, store, controller, update client and policy,
# engine and walks.
tsan_tests='^(runs\.(BackupWorker|JobStore)|app\.(BackupApp|UpdatePolicy|InstallTest|GuiQueue)|update\.|core\.)'
tsan_targets=(backup_worker_test job_store_test backup_app_test update_policy_test gui_queue_test
              updater_test version_test signature_test
              walk_test backup_engine_test backup_engine_links_test backup_engine_rules_test strandkeep_run_test
              destination_test listing_test patterns_test retention_test versions_test strandkeep-run)

rc=0
for kind in "${kinds[@]}"; do
  started=$(date +%s)
  cmake --preset "$kind" >/dev/null
  set +e
  case "$kind" in
    asan)
      cmake --build --preset asan -j "$jobs" >/dev/null &&
      ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1" \
      LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0" \
      UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
        bash scripts/with-tray-display.sh \
        ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600
      ;;
    tsan)
      cmake --build --preset tsan -j "$jobs" --target "${tsan_targets[@]}" >/dev/null &&
      TSAN_OPTIONS="suppressions=$supp/tsan.supp:halt_on_error=1:second_deadlock_stack=1" \
        bash scripts/with-tray-display.sh \
        ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R "$tsan_tests" --timeout 600
      ;;
    *)
      echo "Unknown sanitizer run '$kind': say asan or tsan." >&2
      exit 2
      ;;
  esac
  kind_rc=$?
  set -e
  echo "== Tests under $kind: $(( $(date +%s) - started )) s (exit $kind_rc)"
  [ $kind_rc -eq 0 ] || rc=$kind_rc
done
exit $rc
