#include "runs/runs.h"

#include <cstdint>
#include <utility>

#include "base/logging.h"
#include "base/path_text.h"
#include "core/destination.h"

namespace strandkeep::runs {
namespace {

auto log() { return logging::get("runs"); }

bool asked_to_stop(const Hooks& hooks) { return hooks.should_stop && hooks.should_stop(); }

// The record of a run that ends before the engine copies anything: empty, finished at once, so
// its start is the moment the run ended and its duration about 0.
Stats empty_stats() {
    Stats stats;
    stats.finish();
    return stats;
}

// Estimates the bytes the run needs and prunes the archive to make room for them.
PruneResult make_room(const Job& job, const Hooks& hooks) {
    const std::int64_t needed = retention::estimate_needed(job);
    PruneResult pruned = retention::prune(job, needed);
    if (pruned.removed() > 0 && hooks.archive_pruned) {
        hooks.archive_pruned(pruned);
    }
    return pruned;
}

RunResult refused(RunResult result, Blocked why) {
    result.outcome = Outcome::blocked;
    result.blocked = std::move(why);
    return result;
}

// A long prune gives the user time to remove the marker or swap the disk, so the destination is
// checked again before the engine starts; a refusal reads as the engine's own.
std::optional<Blocked> recheck_destination(const Job& job) {
    destination::Result check = destination::verify(path_text::from_text(job.destination), job.id);
    if (check.ok()) {
        return std::nullopt;
    }
    log()->error("Backup did not start: {} ({})", check.message, destination::code_text(check.code));
    return Blocked{Step::engine, std::move(check.message), std::move(check.how)};
}

RunResult stopped_before_start(RunResult result) {
    result.stats = empty_stats();
    result.stats.stopped = true;
    result.outcome = Outcome::stopped;
    result.stopped_before_start = true;
    return result;
}

// The outcome of a run that went through the engine.
Outcome outcome_of(const Stats& stats, const Hooks& hooks, const Options& options) {
    const Outcome outcome = job_store::outcome_for(stats);
    if (options.stop_rule == StopRule::any_request && outcome != Outcome::stopped && asked_to_stop(hooks)) {
        return Outcome::stopped;
    }
    return outcome;
}

}  // namespace

RunResult run_job(const Job& job, const Hooks& hooks, const Options& options) {
    RunResult result;
    result.prune = make_room(job, hooks);
    if (!result.prune.blocked.empty()) {
        result.stats = empty_stats();
        Blocked why{Step::prune, result.prune.blocked, std::nullopt};
        return refused(std::move(result), std::move(why));
    }
    if (std::optional<Blocked> why = recheck_destination(job)) {
        result.stats = empty_stats();
        return refused(std::move(result), std::move(*why));
    }
    if (options.stop_rule == StopRule::any_request && asked_to_stop(hooks)) {
        return stopped_before_start(std::move(result));
    }
    auto [stats, check] = backup_engine::run(job, hooks.progress, hooks.should_stop, options.day);
    result.stats = std::move(stats);
    if (!check.ok()) {
        Blocked why{Step::engine, std::move(check.message), std::move(check.how)};
        return refused(std::move(result), std::move(why));
    }
    result.outcome = outcome_of(result.stats, hooks, options);
    return result;
}

}  // namespace strandkeep::runs
