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

// Adds what a second prune of the same run did to the first's result.
void add_prune(PruneResult& into, PruneResult more) {
    into.removed_days.insert(into.removed_days.end(), more.removed_days.begin(), more.removed_days.end());
    into.freed_bytes += more.freed_bytes;
    into.kept_days = more.kept_days;
    into.blocked = std::move(more.blocked);
}

// Makes room for what the plan will copy: a run that copies nothing removes nothing for space.
void prune_for_space(const Job& job, std::int64_t bytes_to_copy, PruneResult& pruned) {
    if (bytes_to_copy > 0) {
        add_prune(pruned, retention::prune_for_space(job, bytes_to_copy));
    }
}

RunResult refused(RunResult result, Blocked why) {
    result.outcome = Outcome::blocked;
    result.blocked = std::move(why);
    return result;
}

// Tells the caller of the day folders removed so far, once per run.
void announce_prune(const PruneResult& pruned, const Hooks& hooks) {
    if (pruned.removed() > 0 && hooks.archive_pruned) {
        hooks.archive_pruned(pruned);
    }
}

// A refusal of the prune: the destination check, or too little space even after pruning.
RunResult refused_before_start(RunResult result, const Hooks& hooks) {
    announce_prune(result.prune, hooks);
    result.stats = empty_stats();
    Blocked why{Step::prune, result.prune.blocked, std::nullopt};
    return refused(std::move(result), std::move(why));
}

// The destination is checked again after the prune, before the copy starts; a refusal reads as the
// engine's own.
std::optional<Blocked> recheck_destination(const Job& job) {
    destination::Result check = destination::verify(path_text::from_text(job.destination), job.id);
    if (check.ok()) {
        return std::nullopt;
    }
    log()->error("Backup did not start: {} ({})", check.message, destination::code_text(check.code));
    return Blocked{Step::engine, std::move(check.message), std::move(check.how)};
}

RunResult stopped_before_start(RunResult result, const Hooks& hooks) {
    announce_prune(result.prune, hooks);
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
    // The age rule needs nothing from the plan; its destination check refuses a run before any walk.
    result.prune = retention::prune(job);
    if (!result.prune.blocked.empty()) {
        return refused_before_start(std::move(result), hooks);
    }
    if (options.stop_rule == StopRule::any_request && asked_to_stop(hooks)) {
        return stopped_before_start(std::move(result), hooks);
    }
    backup_engine::JobRun engine(job, hooks.progress, hooks.should_stop, options.day);
    if (!engine.plan()) {
        announce_prune(result.prune, hooks);
        result.stats = empty_stats();
        const destination::Result& check = engine.check();
        return refused(std::move(result), Blocked{Step::engine, check.message, check.how});
    }
    if (!engine.stopped()) {
        prune_for_space(job, engine.bytes_to_copy(), result.prune);
        if (!result.prune.blocked.empty()) {
            return refused_before_start(std::move(result), hooks);
        }
        announce_prune(result.prune, hooks);
        // A long prune gives the user time to remove the marker or swap the disk.
        if (std::optional<Blocked> why = recheck_destination(job)) {
            result.stats = empty_stats();
            return refused(std::move(result), std::move(*why));
        }
        if (options.stop_rule == StopRule::any_request && asked_to_stop(hooks)) {
            return stopped_before_start(std::move(result), hooks);
        }
    }
    result.stats = engine.carry_out();
    result.outcome = outcome_of(result.stats, hooks, options);
    return result;
}

}  // namespace strandkeep::runs
