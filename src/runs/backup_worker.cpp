#include "runs/backup_worker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <exception>
#include <map>
#include <thread>
#include <vector>

#include <fmt/format.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include "base/clock.h"
#include "base/logging.h"
#include "runs/runs.h"

namespace strandkeep {
namespace {

auto log() { return logging::get("backup_worker"); }

// How often `wait_idle` looks whether the run has ended.
constexpr auto IDLE_POLL = std::chrono::milliseconds(200);

#ifdef _WIN32
// SetThreadDescription exists from Windows 10 1607 on: looked up at run time, skipped before.
void name_this_thread() {
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    const auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set != nullptr) {
        set(GetCurrentThread(), L"backup-worker");
    }
}
#else
void name_this_thread() { pthread_setname_np(pthread_self(), "backup-worker"); }
#endif

bool same_local_minute(std::time_t moment, const std::tm& day, int hour, int minute) {
    const std::tm back = clock::local_time(static_cast<double>(moment));
    return back.tm_year == day.tm_year && back.tm_mon == day.tm_mon && back.tm_mday == day.tm_mday &&
           back.tm_hour == hour && back.tm_min == minute;
}

// The earliest instant at which the local clock of `day` shows hour:minute:00, if it ever does.
std::optional<std::time_t> first_instant_showing(const std::tm& day, int hour, int minute) {
    std::optional<std::time_t> first;
    // Asking once as standard time and once as daylight-saving time finds both instants of an
    // hour that repeats; an instant that does not read back as asked lies in a gap.
    for (const int isdst : {0, 1}) {
        std::tm wanted = day;
        wanted.tm_hour = hour;
        wanted.tm_min = minute;
        wanted.tm_sec = 0;
        wanted.tm_isdst = isdst;
        const std::time_t moment = std::mktime(&wanted);
        if (moment != static_cast<std::time_t>(-1) && same_local_minute(moment, day, hour, minute) &&
            (!first || moment < *first)) {
            first = moment;
        }
    }
    return first;
}

}  // namespace

namespace backup_worker {

double _due_time(double now, int hour, int minute) {
    const std::tm today = clock::local_time(now);
    for (int wall = hour * 60 + minute; wall < 24 * 60; ++wall) {
        if (const auto moment = first_instant_showing(today, wall / 60, wall % 60)) {
            return static_cast<double>(*moment);
        }
    }
    // No later minute of the day exists (not seen in any real zone): let the C library decide.
    std::tm wanted = today;
    wanted.tm_hour = hour;
    wanted.tm_min = minute;
    wanted.tm_sec = 0;
    wanted.tm_isdst = -1;
    return static_cast<double>(std::mktime(&wanted));
}

}  // namespace backup_worker

// ---------------------------------------------------------------------------------------------
// EventFlag

void EventFlag::set() {
    {
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    changed_.notify_all();
}

void EventFlag::clear() {
    std::lock_guard lock(mutex_);
    set_ = false;
}

bool EventFlag::is_set() const { return set_.load(); }

bool EventFlag::wait(double seconds) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)),
                             [this] { return set_.load(); });
}

// ---------------------------------------------------------------------------------------------
// The worker's state. The thread holds a share of it, so a thread left running after the
// worker is destroyed still finds everything it touches.

struct BackupWorker::State {
    State(ConfigGetter getter, std::shared_ptr<JobStore> history, EventHandler handler,
          backup_worker::Options waits)
        : get_config(std::move(getter)), store(std::move(history)), on_event(std::move(handler)),
          options(waits) {}

    ConfigGetter get_config;
    std::shared_ptr<JobStore> store;
    EventHandler on_event;
    backup_worker::Options options;

    EventFlag stop_flag;
    EventFlag cancel_flag;
    EventFlag wake;
    EventFlag busy;

    std::mutex lock;  // guards `queue` and `taken` only
    std::vector<std::string> queue;
    // The requests the current tick has taken from the queue and not started yet: still waiting
    // in the user's eyes.
    std::vector<std::string> taken;
    // Set once the run's own stop test has said yes; the run ends early even when the request
    // that caused it has been withdrawn since.
    std::atomic<bool> stop_seen{false};

    // Start time of each job's latest run in this process (worker thread only): a run whose row
    // could not be written still counts as today's, so a locked history never repeats it.
    std::map<std::string, double> started_here;

    mutable std::mutex published_mutex;  // `current` and `progress`, each replaced as a whole
    std::optional<std::string> current;
    WorkerProgress progress;

    std::mutex start_mutex;  // one start at a time
    std::mutex thread_mutex;
    std::condition_variable thread_finished_changed;
    std::thread thread;
    bool thread_running = false;   // the loop has not decided to end
    bool thread_finished = true;   // the thread body has returned (or never ran)
    std::atomic<bool> silenced{false};

    std::shared_ptr<const Config> config() const {
        return get_config ? get_config() : nullptr;
    }

    void send(const WorkerEvent& event) {
        if (on_event && !silenced) {
            on_event(event);
        }
    }

    void publish(std::optional<std::string> job_name, WorkerProgress triple) {
        std::lock_guard guard(published_mutex);
        current = std::move(job_name);
        progress = std::move(triple);
    }

    // Called when the loop sees the stop flag. A `start` in the meantime withdraws the stop,
    // and the decision is taken under the thread mutex so that `start` never mistakes an ending
    // loop for a running one.
    bool leave_loop() {
        std::lock_guard guard(thread_mutex);
        if (!stop_flag.is_set()) {
            return false;
        }
        thread_running = false;
        return true;
    }

    std::function<bool()> stop_test() {
        return [this, stopping = false]() mutable {
            if (!stopping && (cancel_flag.is_set() || stop_flag.is_set())) {
                stopping = true;
                stop_seen = true;
            }
            return stopping;
        };
    }

    void loop();
    void tick();
    bool due_today(const Config& config, const Job& job);
    void run_one(const Config& config, const Job& job, bool manual);
    runs::Hooks hooks_for(const Job& job);
    void record_and_report(const Job& job, const runs::RunResult& run);
    void record_broken_off(const Job& job, double started_at, const std::string& error);
    void requeue_front(std::vector<std::string> ids);
};

void BackupWorker::State::loop() {
    const auto first_config = config();
    const int delay_minutes = std::max(0, first_config ? first_config->catch_up_delay_minutes
                                                       : config_manager::DEFAULT_CONFIG().catch_up_delay_minutes);
    if (delay_minutes > 0) {
        log()->info("Waiting {} minute(s) before checking the schedule.", delay_minutes);
        if (wake.wait(delay_minutes * 60.0) && stop_flag.is_set() && leave_loop()) {
            return;
        }
    }
    wake.clear();
    for (;;) {
        if (stop_flag.is_set() && leave_loop()) {
            break;
        }
        try {
            tick();
        } catch (const std::exception& error) {
            logging::log_failure(*log(), std::string("[ERROR] The backup loop crashed: ") + error.what(),
                                 std::current_exception());
        } catch (...) {
            logging::log_failure(*log(), "[ERROR] The backup loop crashed: unknown failure",
                                 std::current_exception());
        }
        wake.wait(backup_worker::TICK_SECONDS);
        wake.clear();
    }
    log()->info("Backup scheduler stopped.");
}

void BackupWorker::State::requeue_front(std::vector<std::string> ids) {
    std::lock_guard guard(lock);
    for (auto& id : queue) {
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
            ids.push_back(std::move(id));
        }
    }
    queue = std::move(ids);
}

void BackupWorker::State::tick() {
    const auto settings = config();  // one document for the whole tick
    if (!settings || settings->jobs.empty()) {
        return;
    }
    std::vector<std::string> requested;
    {
        std::lock_guard guard(lock);
        requested.swap(queue);
        taken = requested;
    }
    // Requests this tick leaves undone (a stop, a failure) are no longer waiting here.
    struct ForgetTaken {
        State& state;
        ~ForgetTaken() {
            std::lock_guard guard(state.lock);
            state.taken.clear();
        }
    } forget_taken{*this};
    for (std::size_t i = 0; i < requested.size(); ++i) {
        {
            std::lock_guard guard(lock);
            taken.erase(taken.begin());
        }
        const auto& jobs = settings->jobs;
        const auto job = std::find_if(jobs.begin(), jobs.end(),
                                      [&](const Job& candidate) { return candidate.id == requested[i]; });
        if (job != jobs.end()) {
            try {
                run_one(*settings, *job, true);
            } catch (...) {
                // The failure ends this tick; the requests behind it wait for the next one
                // instead of being lost.
                requeue_front({requested.begin() + static_cast<std::ptrdiff_t>(i) + 1, requested.end()});
                throw;
            }
        }
        if (stop_flag.is_set()) {
            return;
        }
    }
    for (const Job& job : settings->jobs) {
        if (stop_flag.is_set()) {
            return;
        }
        if (due_today(*settings, job)) {
            run_one(*settings, job, false);
        }
    }
}

bool BackupWorker::State::due_today(const Config& settings, const Job& job) {
    if (!settings.schedule_enabled) {
        return false;
    }
    const double now = clock::now();
    const double due = backup_worker::_due_time(now, settings.schedule_hour, settings.schedule_minute);
    if (now < due) {
        return false;
    }
    // Only a run that started between the due time and now is today's: a row dated later was
    // written while the clock ran ahead and must not hold the schedule back until that date.
    if (store->last_run_between(job.id, due, now)) {
        return false;
    }
    if (const auto here = started_here.find(job.id);
        here != started_here.end() && here->second >= due && here->second <= now) {
        return false;
    }
    if (!settings.catch_up_missed && store->last_run(job.id) && now - due > 3600.0) {
        return false;
    }
    return true;
}

void BackupWorker::State::run_one(const Config& settings, const Job& job, bool manual) {
    (void)settings;  // a Job always carries its own retention_days, so pruning needs no fallback
    const std::string name = job.name.empty() ? "Backup" : job.name;
    // A stop request made while no run was in progress must not end this one.
    cancel_flag.clear();
    stop_seen = false;
    busy.set();
    publish(name, WorkerProgress{});
    // Whatever happens from here on, the run ends with the worker idle and the request cleared.
    struct EndOfRun {
        State& state;
        ~EndOfRun() {
            state.busy.clear();
            {
                std::lock_guard guard(state.published_mutex);
                state.current.reset();
            }
            state.cancel_flag.clear();
            state.stop_seen = false;
        }
    } end_of_run{*this};

    send(RunStarted{job, manual});
    log()->info("Backup started: {} ({})", name, manual ? "manual" : "scheduled");
    const double started_at = clock::now();
    std::string error;
    try {
        record_and_report(job, runs::run_job(job, hooks_for(job)));
        return;
    } catch (const std::exception& failure) {
        error = failure.what();
    } catch (...) {
        error = "unknown failure";
    }
    record_broken_off(job, started_at, error);
}

// A run that broke off with an error (out of memory, a hook that threw): recorded and reported
// like a refusal, so that the user hears of it and the schedule does not start it again at the
// next tick, every 30 seconds all day. What it copied before stays; Back up now tries again.
void BackupWorker::State::record_broken_off(const Job& job, double started_at, const std::string& error) {
    const std::string reason = fmt::format(backup_worker::BROKEN_OFF_TEXT, error);
    log()->error("{}", reason);
    Stats stats;
    stats.started_at = started_at;
    stats.finish();
    runs::RunResult run;
    run.stats = stats;
    run.outcome = Outcome::blocked;
    run.blocked = runs::Blocked{runs::Step::engine, reason, std::nullopt};  // logged above
    record_and_report(job, run);
}

runs::Hooks BackupWorker::State::hooks_for(const Job& job) {
    runs::Hooks hooks;
    // Once the stop test has said yes it keeps saying yes until the engine returns, even when
    // run_now or start clears the cancel flag meanwhile: the engine takes a cut-short scan as whole.
    hooks.should_stop = stop_test();
    hooks.archive_pruned = [this, &job](const PruneResult& pruned) { send(ArchivePruned{job, pruned}); };
    // Called once per planned file: the published triple and the event are updated in place,
    // their texts reusing their buffers, so that a run of a million unchanged files copies no job
    // record and allocates nothing per file. A handler that keeps an event copies it itself.
    hooks.progress = [this, event = WorkerEvent(RunProgress{job, 0, 0, {}})](
                         std::int64_t done, std::int64_t total, const std::string& file) mutable {
        {
            std::lock_guard guard(published_mutex);
            progress.done = done;
            progress.total = total;
            progress.file.assign(file);
        }
        auto& current = std::get<RunProgress>(event);
        current.done = done;
        current.total = total;
        current.file.assign(file);
        send(event);
    };
    return hooks;
}

void BackupWorker::State::record_and_report(const Job& job, const runs::RunResult& run) {
    started_here[job.id] = run.stats.started_at;
    if (run.blocked) {
        store->record(job, run.stats, Outcome::blocked, run.blocked->reason);
        send(RunBlocked{job, run.blocked->reason, run.blocked->how});
        if (run.blocked->step != runs::Step::engine) {  // the engine logs its own refusal
            log()->error("Backup did not run: {}", run.blocked->reason);
        }
        return;
    }
    store->record(job, run.stats, run.outcome);
    send(RunFinished{job, run.stats, run.outcome});
}

// ---------------------------------------------------------------------------------------------
// BackupWorker

BackupWorker::BackupWorker(ConfigGetter get_config, std::shared_ptr<JobStore> store, EventHandler on_event,
                           backup_worker::Options options)
    : state_(std::make_shared<State>(std::move(get_config), std::move(store), std::move(on_event), options)) {}

BackupWorker::~BackupWorker() {
    state_->silenced = true;  // whoever listened is going away with us
    stop(state_->options.destroy_grace_seconds);
    std::thread thread;
    bool finished = false;
    {
        std::lock_guard guard(state_->thread_mutex);
        thread = std::move(state_->thread);
        finished = state_->thread_finished;
    }
    if (!thread.joinable()) {
        return;
    }
    if (finished) {
        thread.join();
    } else {
        // A run is still copying its current file; it ends on its own, holding its share of the
        // state, and never keeps the process from ending.
        thread.detach();
    }
}

void BackupWorker::start() {
    State& s = *state_;
    std::lock_guard starting(s.start_mutex);
    std::thread previous;
    {
        std::lock_guard guard(s.thread_mutex);
        s.stop_flag.clear();
        s.cancel_flag.clear();
        s.wake.clear();
        if (s.thread_running) {
            return;
        }
        previous = std::move(s.thread);
    }
    if (previous.joinable()) {
        previous.join();  // it has left its loop; only its last lines remain
    }
    {
        std::lock_guard guard(s.thread_mutex);
        s.thread_running = true;
        s.thread_finished = false;
        s.thread = std::thread([shared = state_] {
            name_this_thread();
            try {
                shared->loop();
            } catch (...) {
                logging::log_failure(*log(), "[ERROR] The backup loop crashed: unknown failure",
                                     std::current_exception());
            }
            {
                std::lock_guard guard(shared->thread_mutex);
                shared->thread_running = false;
                shared->thread_finished = true;
            }
            shared->thread_finished_changed.notify_all();
        });
    }
    log()->info("Backup scheduler started.");
}

bool BackupWorker::stop(double timeout_seconds) {
    State& s = *state_;
    s.stop_flag.set();
    s.cancel_flag.set();
    s.wake.set();
    if (timeout_seconds > 0) {
        std::unique_lock guard(s.thread_mutex);
        if (s.thread.joinable()) {
            s.thread_finished_changed.wait_for(guard, std::chrono::duration<double>(timeout_seconds),
                                               [&s] { return s.thread_finished; });
        }
    }
    return !s.busy.is_set();
}

void BackupWorker::request_stop() { state_->cancel_flag.set(); }

bool BackupWorker::wait_idle(double timeout_seconds) {
    request_stop();
    // A steady clock: a wall-clock jump must not stretch or cut the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!state_->busy.is_set()) {
            return true;
        }
        std::this_thread::sleep_for(IDLE_POLL);
    }
    return false;
}

void BackupWorker::run_now(const std::string& job_id) {
    {
        std::lock_guard guard(state_->lock);
        if (std::find(state_->queue.begin(), state_->queue.end(), job_id) == state_->queue.end()) {
            state_->queue.push_back(job_id);
        }
    }
    state_->cancel_flag.clear();
    state_->wake.set();
}

bool BackupWorker::is_running() const {
    std::lock_guard guard(state_->thread_mutex);
    return state_->thread_running;
}

bool BackupWorker::has_stopped() const {
    std::lock_guard guard(state_->thread_mutex);
    return state_->thread_finished;
}

bool BackupWorker::is_busy() const { return state_->busy.is_set(); }

bool BackupWorker::is_stopping() const {
    const State& s = *state_;
    return s.busy.is_set() && (s.stop_seen || s.cancel_flag.is_set() || s.stop_flag.is_set());
}

std::vector<std::string> BackupWorker::queued_jobs() const {
    std::lock_guard guard(state_->lock);
    std::vector<std::string> ids = state_->taken;
    for (const auto& id : state_->queue) {
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
            ids.push_back(id);
        }
    }
    return ids;
}

std::optional<std::string> BackupWorker::current_job() const {
    std::lock_guard guard(state_->published_mutex);
    return state_->current;
}

WorkerProgress BackupWorker::progress() const {
    std::lock_guard guard(state_->published_mutex);
    return state_->progress;
}

void BackupWorker::_loop() { state_->loop(); }
void BackupWorker::_tick() { state_->tick(); }
bool BackupWorker::_due_today(const Config& config, const Job& job) { return state_->due_today(config, job); }
void BackupWorker::_run_one(const Config& config, const Job& job, bool manual) {
    state_->run_one(config, job, manual);
}
std::function<bool()> BackupWorker::_stop_test() { return state_->stop_test(); }

}  // namespace strandkeep
