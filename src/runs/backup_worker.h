// The backup worker: one background thread ("backup-worker") that runs every backup of the
// program, one at a time: requested runs first, then each job once a day at the set time (with
// catch-up after a missed time). Each run is the job's run sequence (`runs::run_job`), which the
// worker records in the history and reports as `WorkerEvent`s.
// Threads: `start`, `stop`, `request_stop`, `wait_idle`, `run_now`, `is_running`, `is_busy`,
// `is_stopping`, `current_job`, `queued_jobs` and `progress` are safe from any thread. `_loop`, `_tick`, `_due_today` and
// `_run_one` run on the worker thread; tests may call them directly on a worker that is not
// started. The event callback is called on the worker thread and must return quickly.
// The thread never keeps the process alive: destroying a worker whose run does not end in time
// detaches the thread, which holds everything it still touches.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/backup_engine.h"
#include "core/retention.h"
#include "runs/job_store.h"
#include "settings/config_manager.h"

namespace strandkeep {

namespace backup_worker {

// The longest wait between the end of one tick and the start of the next.
inline constexpr double TICK_SECONDS = 30.0;
// The reason recorded and shown for a run that broke off with an error; {} is the error's text.
inline constexpr const char* BROKEN_OFF_TEXT =
    "The backup ended early because of an error: {}. What it copied before is kept. Choose \u201cBack up now\u201d "
    "to try again; if the error comes back, the log has the details.";

// How long destruction waits for the thread before leaving it to finish its run alone.
inline constexpr double DESTROY_GRACE_SECONDS = 2.0;

// Waits the worker may be given shorter than the program's, as tests do.
struct Options {
    double destroy_grace_seconds = DESTROY_GRACE_SECONDS;
};

// Today's due time for a local wall-clock time of day, as seconds since the epoch.
// A time that falls into a daylight-saving gap moves to the first minute that exists after it;
// a time that exists twice (the autumn overlap) takes its first occurrence.
double _due_time(double now, int hour, int minute);

}  // namespace backup_worker

// A flag that can be set, cleared and tested from any thread, and waited for with a time-out.
class EventFlag {
public:
    void set();
    void clear();
    bool is_set() const;
    // Waits until the flag is set or `seconds` pass; true when it ended because the flag was set.
    bool wait(double seconds) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    // Written under `mutex_` (so that a waiter cannot miss a change), read without it: a run asks
    // its stop test before every file.
    std::atomic<bool> set_{false};
};

// The progress of the run in progress (or the last run's final one), always one whole triple.
struct WorkerProgress {
    std::int64_t done = 0;
    std::int64_t total = 0;
    std::string file;
    bool operator==(const WorkerProgress&) const = default;
};

// What the worker reports to the controller, one type per kind, in the order a run sends them:
// started, then archive pruned (when the prune removed a day folder), one progress per planned
// file, and at the end blocked or finished. Plain values: copy one to hand it to another thread.
// Each carries the job record the run was started with.
struct RunStarted {
    Job job;
    bool manual = false;
};
struct ArchivePruned {
    Job job;
    PruneResult prune;
};
struct RunProgress {
    Job job;
    std::int64_t done = 0;
    std::int64_t total = 0;
    std::string file;
};
struct RunBlocked {
    Job job;
    std::string reason;
    std::optional<std::string> how;  // present when the engine's own destination check failed
};
struct RunFinished {
    Job job;
    Stats stats;
    Outcome outcome = Outcome::ok;  // ok, partial or stopped
};
using WorkerEvent = std::variant<RunStarted, ArchivePruned, RunProgress, RunBlocked, RunFinished>;

class BackupWorker {
public:
    using ConfigGetter = std::function<std::shared_ptr<const Config>()>;
    using EventHandler = std::function<void(const WorkerEvent&)>;

    // A stopped worker: no thread, flags clear, queue empty, no current job, progress (0, 0, "").
    // The worker shares the store so that a thread left running past destruction can still use it.
    BackupWorker(ConfigGetter get_config, std::shared_ptr<JobStore> store, EventHandler on_event = {},
                 backup_worker::Options options = {});
    // Asks the loop and any run to end, waits `destroy_grace_seconds` at most, then joins the
    // thread or, when a run still holds it, lets it finish on its own.
    ~BackupWorker();
    BackupWorker(const BackupWorker&) = delete;
    BackupWorker& operator=(const BackupWorker&) = delete;

    // Clears the stop and cancel requests and the wake, then starts the thread unless it already
    // runs (a running loop goes on, its pending stop request withdrawn).
    void start();
    // Asks the loop and the run in progress to end; waits for the thread at most `timeout_seconds`
    // when that is above 0. True when no run is in progress afterwards.
    bool stop(double timeout_seconds = 0.0);
    // Asks the run in progress to end: between files, or within a large file's copy, which is
    // then abandoned and its previous version kept. The loop goes on.
    void request_stop();
    // `request_stop`, then waits until no run is in progress: true if that happened within
    // `timeout_seconds`. It does not keep the worker idle afterwards: a further queued or due run
    // may start while the caller installs an update, and the caller's quit stops it.
    bool wait_idle(double timeout_seconds);
    // Queues a run of the job (once) and wakes the loop; withdraws a stop request not yet acted on.
    void run_now(const std::string& job_id);

    bool is_running() const;
    // True once the worker thread has ended (its last run recorded), or when it never started. A
    // caller that must not block (the GUI thread while quitting) polls this after `stop()`.
    bool has_stopped() const;
    bool is_busy() const;
    // True while a run is in progress that has been asked to end (Stop, or the worker stopping)
    // and has not ended yet. A stop that `run_now` withdrew before the run saw it does not count.
    bool is_stopping() const;
    std::optional<std::string> current_job() const;
    // The ids of the requested runs that have not started yet, in the order they will run.
    std::vector<std::string> queued_jobs() const;
    WorkerProgress progress() const;

    // Worker-thread steps, callable from tests on a worker that is not started.
    void _loop();
    void _tick();
    bool _due_today(const Config& config, const Job& job);
    void _run_one(const Config& config, const Job& job, bool manual);
    // The stop test of one run: yes once the cancel or stop flag is set, and from then on yes
    // for as long as the test lives, whatever clears the flags meanwhile.
    std::function<bool()> _stop_test();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace strandkeep
