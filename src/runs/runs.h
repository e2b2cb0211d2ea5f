// One backup run of one job, as every caller runs it: prune the archive by age, plan the copy,
// make room in the archive for what the copy will write, stop there when the destination or the
// space refuses the run, copy, and decide the outcome. The worker records the result in the
// history and reports it as events; the command-line harness and the benchmarks print it. The
// steps are in this one place so that each caller runs them in the same order with the same rules.
// Threads: `run_job` runs on the caller's thread and calls the hooks there (the engine's own
// helper thread never calls them). No state is kept between calls.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/backup_engine.h"
#include "core/retention.h"
#include "runs/job_store.h"
#include "settings/config_manager.h"

namespace strandkeep::runs {

// What a caller hears while a run goes on. Each hook may be left empty.
struct Hooks {
    // Asked by the engine between files and folders and between the chunks of a file's copy; yes
    // ends the run early (see `StopRule`).
    backup_engine::StopFn should_stop;
    // Called once the archive prunes have removed at least one day folder, before the copy starts.
    std::function<void(const PruneResult&)> archive_pruned;
    // Called for every planned file with (done, total, the file's path inside the destination).
    backup_engine::ProgressFn progress;
};

// Which stop requests end a run as stopped.
enum class StopRule {
    // The engine alone decides: the run is stopped when the engine cut its work short.
    engine_decides,
    // Every request counts: one made before the engine starts skips the engine, and one made by
    // the time the engine returns makes the run stopped, even after its last file.
    any_request,
};

struct Options {
    std::optional<std::string> day;  // the archive day folder's name; today's date when absent
    StopRule stop_rule = StopRule::engine_decides;
};

// The step that refused a run.
enum class Step {
    prune,   // the prune's destination check, or too little space even after pruning
    engine,  // the destination check after the prune, or the engine's own; each logs its refusal
};

// Why a run did not take place.
struct Blocked {
    Step step = Step::prune;
    std::string reason;
    std::optional<std::string> how;  // how to fix it; given by the engine's check only
};

// What one run did. A plain value.
struct RunResult {
    Outcome outcome = Outcome::ok;
    // The engine's counters; a record finished at once when the engine did not get to copy.
    Stats stats;
    PruneResult prune;
    std::optional<Blocked> blocked;     // present exactly when the outcome is blocked
    bool stopped_before_start = false;  // a stop came before the engine ran, so it did not
};

// Runs `job` once: prune the archive by age (refuse on its destination check), (with
// `StopRule::any_request`: end here when a stop was requested), plan the engine's run (refuse on
// its destination check), prune for the bytes the plan will copy (refuse when even clearing the
// archive cannot make room), check the destination again (the prune may have taken long), (with
// `StopRule::any_request`: end here when a stop was requested), copy, and take the outcome from
// the engine's counters (`job_store::outcome_for`). A plan cut short by a stop skips the prune
// for space and the copy. `Hooks::archive_pruned` hears of both prunes together, once. Failures
// of the engine's own I/O are counted in the stats; other failures (of a hook, for instance)
// escape.
RunResult run_job(const Job& job, const Hooks& hooks = {}, const Options& options = {});

}  // namespace strandkeep::runs
