/*
 * Drives a BackupWorker through its schedule, its requested runs and its thread, using a frozen
 * clock, a temporary folder and a real history store. Many tests call _tick or _run_one directly,
 * so the work happens on the test's own thread and is over when the call returns. Others call
 * start and then wait in real time with eventually. Every event the worker sends lands in the
 * fixture's list and then goes to an optional handler, which tests use to step in at an exact
 * point of a run. Expectations compare the event order, the recorded row and the log.
 */
#include "runs/backup_worker.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/clock.h"
#include "core/destination.h"
#include "support/test_support.h"

using namespace strandkeep;

namespace strandkeep {
// Failed expectations name outcomes by their words.
void PrintTo(Outcome outcome, std::ostream* out) { *out << job_store::outcome_word(outcome); }
}  // namespace strandkeep
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// The schedule is tested in a zone with daylight-saving time.
class BerlinTime : public testing::Environment {
public:
    // Runs before the first test. The C library keeps the zone it has read, so changing TZ alone
    // is not enough: the tzset call makes it read the variable again.
    void SetUp() override {
#ifdef _WIN32
        _putenv_s("TZ", "CET-1CEST");  // the C runtime knows no zone names, nor their rules
        _tzset();
#else
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
#endif
    }
};
// Registered while globals are initialised, which is before the tests start. Googletest takes
// ownership of the object, so nothing here deletes it.
const auto* const berlin = testing::AddGlobalTestEnvironment(new BerlinTime);

// Seconds since the epoch of a UTC calendar time.
double utc(int year, int month, int day, int hour, int minute, int second = 0) {
    // A tm counts years from 1900 and months from 0. Fields out of range are normalised: june15(0,
    // 0) would pass hour -2 and give 22:00 UTC on 14 June.
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
#ifdef _WIN32
    return static_cast<double>(_mkgmtime(&parts));
#else
    // timegm reads the fields as UTC whatever TZ says; mktime would read them in the Berlin zone
    // set above and shift every expected value.
    return static_cast<double>(timegm(&parts));
#endif
}

// 2026-06-15 in Berlin (summer time, UTC+2) at a local time of day.
double june15(int hour, int minute, int second = 0) { return utc(2026, 6, 15, hour - 2, minute, second); }

// Freezes the worker's clock at t until the next call or TearDown. Time does not pass between two
// ticks unless a test moves it.
void set_now(double t) {
    clock::set_source_for_tests([t] { return t; });
}

// Waits for a condition with a generous limit, so that a failing test ends instead of hanging.
template <typename Condition>
bool eventually(Condition condition, double seconds = 30) {
    // Measured on the steady clock, because the test clock is frozen and would never reach the
    // limit.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look, so that a condition that came true during the final sleep still counts.
    return condition();
}

// The kind of an event in the words of the worker's documentation, for readable expectations.
std::string kind_of(const WorkerEvent& event) {
    // One overload for each kind of event: std::visit does not compile if the variant gains a kind
    // that has none here.
    struct Name {
        const char* operator()(const RunStarted&) const { return "started"; }
        const char* operator()(const ArchivePruned&) const { return "archive_pruned"; }
        const char* operator()(const RunProgress&) const { return "progress"; }
        const char* operator()(const RunBlocked&) const { return "blocked"; }
        const char* operator()(const RunFinished&) const { return "finished"; }
    };
    return std::visit(Name{}, event);
}

const Job& job_of(const WorkerEvent& event) {
    // The explicit return type matters: with a deduced one the lambda would return a copy, and the
    // reference handed on would dangle. The result is valid only as long as the event it came
    // from.
    return std::visit([](const auto& typed) -> const Job& { return typed.job; }, event);
}

// The progress event's count of files done, or -1 for any other event.
std::int64_t progress_done(const WorkerEvent& event) {
    const auto* progress = std::get_if<RunProgress>(&event);
    return progress != nullptr ? progress->done : -1;
}

// A one-shot gate a test opens to let a blocked event handler go on.
class Gate {
public:
    // The flag changes under the mutex, so a waiter cannot miss it between checking the flag and
    // going to sleep. A gate once opened stays open, and later waits return at once.
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void wait() {
        // Gives up after 30 seconds and returns just as if the gate had been opened, so a failing
        // test does not hold the worker's thread for good.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Supplies the worker with its configuration, store and event callback. Events may arrive on the
// worker's thread while the test reads them, so the configuration, the event list and the handler
// each have their own mutex.
class BackupWorkerTest : public testing::Test {
protected:
    void SetUp() override {
        // Noon is the due time under the default settings these tests use, so a job that has never
        // run is due from the start.
        set_now(june15(12, 0));
        store = std::make_shared<JobStore>(dir / "history.db");
        auto settings = std::make_shared<Config>();
        // With no first wait, a started worker gets to its loop at once. The tests of that wait
        // set one minute themselves.
        settings->catch_up_delay_minutes = 0;
        config = settings;
    }
    void TearDown() override {
        // The worker goes first, while the test clock and the members its callbacks use still
        // exist.
        worker.reset();
        clock::set_source_for_tests({});
    }

    // A job with `files` files in its own source folder, and a designated destination.
    Job add_job(const std::string& id, int files = 3, bool designated = true) {
        Job job;
        job.id = id;
        job.name = "Job " + id;
        job.destination = (dir / ("dest-" + id)).string();
        job.sources = {JobSource{(dir / ("src-" + id)).string(), "Docs"}};
        // With files = 0 nothing is written, not even the source folder; the caller then has to
        // put something there itself.
        for (int i = 0; i < files; ++i) {
            testkit::write_file(dir / ("src-" + id) / ("file" + std::to_string(i) + ".txt"), "content");
        }
        // An undesignated destination makes the run end as blocked, which is what passing false is
        // for.
        if (designated) {
            EXPECT_TRUE(destination::designate(job.destination, job.id, job.name).ok());
        }
        // A configuration is copied, changed and swapped in, never edited in place. A worker that
        // still holds the earlier pointer goes on reading settings that do not move under it.
        auto settings = std::make_shared<Config>(*current_config());
        settings->jobs.push_back(job);
        set_config(settings);
        return job;
    }

    std::shared_ptr<const Config> current_config() {
        std::lock_guard lock(config_mutex);
        return config;
    }
    void set_config(std::shared_ptr<const Config> settings) {
        std::lock_guard lock(config_mutex);
        config = std::move(settings);
    }
    template <typename Change>
    void change_config(Change change) {
        // Reading and writing back take the lock separately, so changes have to come from one
        // thread at a time; here that is the test's.
        auto settings = std::make_shared<Config>(*current_config());
        change(*settings);
        set_config(settings);
    }

    BackupWorker& make_worker(backup_worker::Options options = {}) {
        // The callbacks capture the fixture, so it has to outlive their use. The configuration is
        // fetched through a function, which lets a later change_config reach a worker that already
        // exists. The store is handed over here, so a test that wants another one must replace it
        // before this call.
        worker = std::make_unique<BackupWorker>([this] { return current_config(); }, store,
                                                [this](const WorkerEvent& event) { on_event(event); }, options);
        return *worker;
    }

    void set_handler(std::function<void(const WorkerEvent&)> next) {
        std::lock_guard lock(handler_mutex);
        handler = std::move(next);
    }

    void on_event(const WorkerEvent& event) {
        {
            // The event is kept before the handler runs, so it is in the list even when the
            // handler throws or blocks.
            std::lock_guard lock(events_mutex);
            events.push_back(event);
        }
        // The handler is copied out and called with no lock held. A handler may hang on a Gate,
        // and meanwhile the test must still be able to read the events and call set_handler.
        std::function<void(const WorkerEvent&)> current;
        {
            std::lock_guard lock(handler_mutex);
            current = handler;
        }
        if (current) {
            current(event);
        }
    }

    // "kind job-id" of every event so far, progress events left out unless asked for.
    std::vector<std::string> event_names(bool with_progress = false) {
        std::lock_guard lock(events_mutex);
        std::vector<std::string> names;
        for (const auto& event : events) {
            if (with_progress || !std::holds_alternative<RunProgress>(event)) {
                names.push_back(kind_of(event) + " " + job_of(event).id);
            }
        }
        return names;
    }
    std::vector<WorkerEvent> events_copy() {
        // Returns a copy, since a reference into the list could be invalidated as soon as the
        // worker adds an event.
        std::lock_guard lock(events_mutex);
        return events;
    }
    bool has_event(const std::string& name) {
        // Looks through the names without progress events, so asking for "progress job-a" always
        // gives false.
        const auto names = event_names();
        return std::find(names.begin(), names.end(), name) != names.end();
    }

    // Declared first and so destroyed last: the folder with the history file and the sources
    // outlasts the store and the worker.
    testkit::TempDir dir;
    std::shared_ptr<JobStore> store;
    std::mutex config_mutex;
    std::shared_ptr<const Config> config;
    std::mutex events_mutex;
    std::vector<WorkerEvent> events;
    // Called on the worker thread after each event is kept; set it through set_handler.
    std::mutex handler_mutex;
    std::function<void(const WorkerEvent&)> handler;
    std::unique_ptr<BackupWorker> worker;
};

// Only the start time is filled in, as that is what the due-time cases vary.
Stats run_at(double started_at) {
    Stats stats;
    stats.started_at = started_at;
    return stats;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The schedule

TEST(BackupWorkerDueTime, DaylightSavingGapMovesLaterOverlapTakesTheFirst) {
#ifdef _WIN32
    GTEST_SKIP() << "the C runtime's TZ cannot describe European transition days";
#endif
    struct Case {
        const char* what;
        double now;
        int hour, minute;
        double expected;
    };
    // In the gap cases 02:00, 02:30 and 03:00 all give 01:00 UTC, which is 03:00 summer time, the
    // first moment after the jump. In the overlap 02:30 first comes in summer time (UTC+2), hence
    // 00:30 UTC, while 03:00 comes after the change (UTC+1), hence 02:00 UTC. Midnight on 15 June
    // is still 14 June in UTC.
    const Case cases[] = {
        {"summer day", june15(8, 0), 12, 0, utc(2026, 6, 15, 10, 0)},
        {"winter day", utc(2026, 1, 10, 8, 0), 12, 0, utc(2026, 1, 10, 11, 0)},
        {"midnight", june15(8, 0), 0, 0, utc(2026, 6, 14, 22, 0)},
        // 29 March 2026: clocks go from 02:00 to 03:00; 02:30 does not exist.
        {"gap", utc(2026, 3, 29, 10, 0), 2, 30, utc(2026, 3, 29, 1, 0)},
        {"start of gap", utc(2026, 3, 29, 10, 0), 2, 0, utc(2026, 3, 29, 1, 0)},
        {"after gap", utc(2026, 3, 29, 10, 0), 3, 0, utc(2026, 3, 29, 1, 0)},
        // 25 October 2026: clocks go from 03:00 back to 02:00; 02:30 happens twice.
        {"overlap", utc(2026, 10, 25, 10, 0), 2, 30, utc(2026, 10, 25, 0, 30)},
        {"after overlap", utc(2026, 10, 25, 10, 0), 3, 0, utc(2026, 10, 25, 2, 0)},
    };
    for (const auto& c : cases) {
        // The first argument only picks the local day: the answer may lie after it (08:00 asked,
        // 12:00 due) or before it (08:00 asked, midnight due).
        EXPECT_EQ(backup_worker::_due_time(c.now, c.hour, c.minute), c.expected) << c.what;
    }
}

TEST_F(BackupWorkerTest, DueTodayAtTheBorders) {
    struct Case {
        const char* what;
        double now;
        std::vector<double> runs;  // start times of the job's recorded runs
        bool catch_up = true;
        bool enabled = true;
        bool due;
    };
    const double yesterday = june15(12, 0) - 86400;
    const double next_week = june15(12, 0) + 7 * 86400;  // written while the clock ran ahead
    // A recorded run settles the day only if it started between today's due time and now, both
    // included. So 11:59 does not count for 12:00, and 15:00 does not count at 12:00:30. A run
    // dated next week is passed over, but must not hide today's run of 12:05. With catch-up off a
    // job may start up to 3600 seconds late, except that one that has never run is due however
    // late it is.
    const Case cases[] = {
        {"before the due time", june15(11, 59, 59), {}, true, true, false},
        {"at the due time, never run", june15(12, 0), {}, true, true, true},
        {"last run a minute early", june15(12, 0), {june15(11, 59)}, true, true, true},
        {"last run exactly at the due time", june15(12, 0, 30), {june15(12, 0)}, true, true, false},
        {"catch-up on, hours late", june15(20, 0), {yesterday}, true, true, true},
        {"catch-up off, 3600 s late", june15(13, 0, 0), {yesterday}, false, true, true},
        {"catch-up off, 3601 s late", june15(13, 0, 1), {yesterday}, false, true, false},
        {"catch-up off, never run", june15(20, 0), {}, false, true, true},
        {"schedule off", june15(13, 0), {}, true, false, false},
        {"only a run dated in the future", june15(12, 0, 30), {next_week}, true, true, true},
        {"a run later today than now", june15(12, 0, 30), {june15(15, 0)}, true, true, true},
        {"today's run and one dated in the future", june15(13, 0), {june15(12, 5), next_week}, true,
         true, false},
    };
    auto& w = make_worker();
    int n = 0;
    for (const auto& c : cases) {
        // A new id for each case keeps the histories apart, because all the cases share one store.
        Job job;
        job.id = "job-" + std::to_string(++n);
        for (const double started : c.runs) {
            store->record(job, run_at(started), Outcome::ok);
        }
        Config settings;
        settings.catch_up_missed = c.catch_up;
        settings.schedule_enabled = c.enabled;
        set_now(c.now);
        EXPECT_EQ(w._due_today(settings, job), c.due) << c.what;
    }
}

TEST_F(BackupWorkerTest, BlockedAtTheDueTimeIsNotRetriedThatDay) {
    const Job job = add_job("job-a", 1, /*designated=*/false);
    auto& w = make_worker();
    testkit::LogCapture capture;
    // Runs on this thread, so the events, the row and the log lines are complete when it returns.
    w._tick();
    EXPECT_THAT(event_names(), ElementsAre("started job-a", "blocked job-a"));
    const auto row = store->last_run("job-a");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->outcome, "blocked");
    EXPECT_FALSE(row->reason.value_or("").empty());
    EXPECT_TRUE(capture.contains("ERROR backup_worker: Backup did not run: " + row->reason.value_or("")));
    // This block comes from the worker's own look at the destination and carries no advice in how.
    // The engine's check, tested further down, does fill it.
    EXPECT_FALSE(std::get<RunBlocked>(events_copy().back()).how.has_value());

    // The disk comes back later that day: still no scheduled run.
    ASSERT_TRUE(destination::designate(job.destination, job.id, job.name).ok());
    // The destination is usable again, so only the blocked attempt of 12:00 can keep these ticks
    // from starting a run.
    for (const double later : {june15(12, 0, 30), june15(18, 0)}) {
        set_now(later);
        w._tick();
    }
    EXPECT_EQ(event_names().size(), 2u);
    set_now(june15(12, 0) + 86400);  // the next day it runs
    w._tick();
    EXPECT_TRUE(has_event("finished job-a"));
}

TEST_F(BackupWorkerTest, ARunThatCouldNotBeRecordedIsNotRepeatedThatDay) {
    // A short busy timeout makes each write to the locked database give up after 50 ms. The store
    // is replaced before make_worker so that the worker gets this one.
    store = std::make_shared<JobStore>(dir / "history.db", job_store::Options{.busy_timeout_seconds = 0.05});
    add_job("job-a", 1);
    auto& w = make_worker();
    // Another program keeps the history locked all day.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "history.db").string().c_str(), &other), SQLITE_OK);
    // An exclusive transaction takes its lock at once, without needing a write of its own, and
    // holds it until the COMMIT below.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    testkit::LogCapture capture;
    for (const double later : {june15(12, 0, 5), june15(12, 0, 35), june15(18, 0)}) {
        set_now(later);
        w._tick();
    }
    // Three ticks, one run. No row could be written, so the history cannot tell the worker that
    // the job has run; it has to remember the attempt itself.
    EXPECT_THAT(event_names(), ElementsAre("started job-a", "finished job-a"));
    EXPECT_TRUE(capture.contains("Could not write the run history: database is locked"));
    // The database is still locked during this tick, so what the worker remembers must hold for
    // one day only. Two runs with two events each make the four counted below.
    set_now(june15(12, 0, 5) + 86400);  // the next day it runs again
    w._tick();
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(event_names().size(), 4u);
}

TEST_F(BackupWorkerTest, ALaterScheduleTimeAppliesAtTheNextTick) {
    add_job("job-a", 1);
    auto& w = make_worker();
    set_now(june15(12, 0, 5));
    w._tick();
    set_now(june15(13, 0));
    w._tick();
    EXPECT_THAT(event_names(), ElementsAre("started job-a", "finished job-a"));
    change_config([](Config& c) { c.schedule_minute = 30; });  // today's run was before 12:30
    // The clock still says 13:00 and the due time is now 12:30. The run of 12:00:05 lies before
    // it, so the job is due again: the worker must compare start times, not just note that the job
    // ran today.
    w._tick();
    EXPECT_THAT(event_names(), ElementsAre("started job-a", "finished job-a", "started job-a",
                                           "finished job-a"));
}

// ---------------------------------------------------------------------------------------------
// Requested runs

TEST_F(BackupWorkerTest, RequestedRunsComeFirstOnceEachInTheOrderAsked) {
    add_job("job-a", 1);
    add_job("job-b", 1);
    add_job("job-c", 1);
    auto& w = make_worker();
    testkit::LogCapture capture;
    w.run_now("job-c");
    w.run_now("job-none");
    w.run_now("job-b");
    // A second request for a waiting job adds nothing, and job-c keeps its first place.
    w.run_now("job-c");
    w._tick();
    // Requested c and b, then the due a; b and c ran after today's time, so they are not due.
    EXPECT_THAT(event_names(),
                ElementsAre("started job-c", "finished job-c", "started job-b", "finished job-b",
                            "started job-a", "finished job-a"));
    std::vector<bool> manual;
    for (const auto& event : events_copy()) {
        if (const auto* started = std::get_if<RunStarted>(&event)) {
            manual.push_back(started->manual);
        }
    }
    EXPECT_THAT(manual, ElementsAre(true, true, false));
    EXPECT_TRUE(capture.contains("INFO backup_worker: Backup started: Job job-c (manual)"));
    EXPECT_TRUE(capture.contains("INFO backup_worker: Backup started: Job job-a (scheduled)"));
    // An id that no configured job has is dropped silently, with neither an event nor a log line.
    for (const auto& line : capture.lines()) {
        EXPECT_THAT(line, testing::Not(HasSubstr("job-none")));
    }
    w._tick();  // the queue was emptied: nothing more
    EXPECT_EQ(event_names().size(), 6u);
}

TEST_F(BackupWorkerTest, WithNoJobsRequestsStayQueued) {
    auto& w = make_worker();
    // With the schedule off, a run can come only from the request.
    change_config([](Config& c) { c.schedule_enabled = false; });
    w.run_now("job-a");
    // An empty job list leaves the queue alone. That differs from a list that merely lacks the
    // requested id, where the request is discarded.
    w._tick();
    EXPECT_TRUE(event_names().empty());
    add_job("job-a", 1);
    w._tick();
    EXPECT_THAT(event_names(), ElementsAre("started job-a", "finished job-a"));
}

// ---------------------------------------------------------------------------------------------
// One run: events, history, progress

TEST_F(BackupWorkerTest, AFinishedRunReportsInOrderAndRecords) {
    const Job job = add_job("job-a", 3);
    change_config([](Config& c) { c.schedule_enabled = false; });
    auto& w = make_worker();
    std::vector<std::optional<std::string>> current_during;
    // Called from inside the run, on the same thread. The worker therefore has to send events
    // without holding a lock that current_job, is_busy or progress need.
    set_handler([&](const WorkerEvent& event) {
        if (const auto* progress = std::get_if<RunProgress>(&event)) {
            current_during.push_back(w.current_job());
            EXPECT_TRUE(w.is_busy());
            // The worker updates its own progress before it sends the event, so both show the same
            // three values.
            EXPECT_EQ(w.progress(), (WorkerProgress{progress->done, progress->total, progress->file}));
        }
    });
    // The temporary pointer lives until the end of this statement, which keeps the configuration
    // alive for the whole run.
    w._run_one(*current_config(), job, true);

    EXPECT_THAT(event_names(true), ElementsAre("started job-a", "progress job-a", "progress job-a",
                                               "progress job-a", "finished job-a"));
    const auto all = events_copy();
    EXPECT_EQ(job_of(all[0]), job);
    // The count includes the file being announced, so the first event says 1, not 0; the copying
    // of that file comes after the event.
    EXPECT_EQ(std::get<RunProgress>(all[1]).done, 1);
    const auto& last = std::get<RunProgress>(all[3]);
    EXPECT_EQ(last.done, 3);
    EXPECT_EQ(last.total, 3);
    // The path starts with the source's label, not with the folder the file is read from.
    EXPECT_EQ(last.file, (std::filesystem::path("Docs") / "file2.txt").string());
    const auto& finished = std::get<RunFinished>(all[4]);
    EXPECT_EQ(finished.stats.new_, 3);
    EXPECT_EQ(finished.outcome, Outcome::ok);
    EXPECT_THAT(current_during, ElementsAre("Job job-a", "Job job-a", "Job job-a"));

    // Afterwards: idle, no current job, the final triple kept, the run in the history.
    EXPECT_FALSE(w.is_busy());
    EXPECT_FALSE(w.current_job().has_value());
    EXPECT_EQ(w.progress().done, 3);
    const auto row = store->last_run("job-a");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->outcome, "ok");
    EXPECT_EQ(row->new_files, 3);
}

TEST_F(BackupWorkerTest, PrunedThenBlockedByTheEnginesOwnCheck) {
    // An old archive day goes by age; while the worker reports it, the marker disappears, so the
    // engine's own destination check fails.
    const Job job = add_job("job-a", 1);
    std::filesystem::create_directories(std::filesystem::path(job.destination) / "_archive" / "2020-01-01");
    auto& w = make_worker();
    // The prune event comes after the worker's own check has passed and before the engine makes
    // its check. Removing the marker here hits exactly the space between the two.
    set_handler([&](const WorkerEvent& event) {
        if (std::holds_alternative<ArchivePruned>(event)) {
            std::filesystem::remove(destination::marker_path(job.destination));
        }
    });
    w._run_one(*current_config(), job, false);

    EXPECT_THAT(event_names(true), ElementsAre("started job-a", "archive_pruned job-a", "blocked job-a"));
    const auto all = events_copy();
    EXPECT_EQ(std::get<ArchivePruned>(all[1]).prune.removed(), 1u);
    const auto& blocked = std::get<RunBlocked>(all[2]);
    EXPECT_FALSE(blocked.reason.empty());
    ASSERT_TRUE(blocked.how.has_value());
    EXPECT_FALSE(blocked.how->empty());
    const auto row = store->last_run("job-a");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->outcome, "blocked");
    EXPECT_EQ(row->reason, blocked.reason);
    EXPECT_FALSE(w.is_busy());
}

TEST_F(BackupWorkerTest, ARunThatBreaksOffWithAnErrorIsRecordedToldAndNotRepeated) {
    add_job("job-a", 1);
    add_job("job-b", 1);
    auto& w = make_worker();
    // Something inside the run throws (here the handler of its progress, mid-copy).
    set_handler([](const WorkerEvent& event) {
        if (std::holds_alternative<RunProgress>(event) && job_of(event).id == "job-a") {
            throw std::runtime_error("handler broke");
        }
    });
    testkit::LogCapture capture;
    set_now(june15(12, 0, 5));  // both are due
    w._tick();

    // The broken run still gets one closing event, blocked rather than finished, and the tick goes
    // on to the next job.
    EXPECT_THAT(event_names(), ElementsAre("started job-a", "blocked job-a", "started job-b", "finished job-b"));
    EXPECT_FALSE(w.is_busy());
    EXPECT_FALSE(w.current_job().has_value());
    const auto row = store->last_run("job-a");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->outcome, "blocked");
    ASSERT_TRUE(row->reason.has_value());
    EXPECT_THAT(*row->reason, HasSubstr("ended early because of an error: handler broke"));
    EXPECT_THAT(*row->reason, HasSubstr("Back up now"));
    EXPECT_TRUE(capture.contains("The backup ended early because of an error: handler broke"));

    set_now(june15(12, 0, 35));  // the next tick does not run it again that day
    w._tick();
    EXPECT_EQ(event_names().size(), 4u);
}

TEST_F(BackupWorkerTest, TheStopTestHoldsItsAnswer) {
    auto& w = make_worker();
    const auto should_stop = w._stop_test();
    EXPECT_FALSE(should_stop());
    w.request_stop();
    // This question matters: the test holds only an answer it has already given. Had nobody asked
    // before the withdrawal below, it would still say false afterwards.
    EXPECT_TRUE(should_stop());
    w.run_now("job-b");  // withdraws the request ...
    EXPECT_TRUE(should_stop());  // ... but not an answer already given
    EXPECT_FALSE(w._stop_test()());  // a new run is not affected
}

TEST_F(BackupWorkerTest, StopThenBackUpNowForAnotherJobLetsTheRunGoOn) {
    const Job a = add_job("job-a", 3);
    add_job("job-b", 1);
    change_config([](Config& c) { c.schedule_enabled = false; });
    auto& w = make_worker();
    set_handler([&](const WorkerEvent& event) {
        // Both calls fall between two questions of the running job, so the stop is withdrawn
        // before the run has seen it. All three files are copied and the outcome is ok, not
        // stopped.
        if (progress_done(event) == 1 && job_of(event).id == "job-a") {
            w.request_stop();
            w.run_now("job-b");
        }
    });
    w._run_one(*current_config(), a, true);
    // Takes the request for job-b that was made during the first run; with the schedule off
    // nothing else is due.
    w._tick();
    EXPECT_THAT(event_names(), ElementsAre("started job-a", "finished job-a", "started job-b", "finished job-b"));
    EXPECT_EQ(store->last_run("job-a")->outcome, "ok");
}

TEST_F(BackupWorkerTest, RequestStopWhileIdleDoesNotReachTheNextRun) {
    const Job job = add_job("job-a", 2);
    auto& w = make_worker();
    w.request_stop();  // nothing runs: no effect
    w._run_one(*current_config(), job, true);
    // A request carried over into the run would have made this "stopped".
    EXPECT_EQ(store->last_run("job-a")->outcome, "ok");
}

TEST_F(BackupWorkerTest, QueuedJobsAreTheRequestsNotYetStarted) {
    add_job("job-a", 1);
    add_job("job-b", 1);
    add_job("job-c", 1);
    change_config([](Config& c) { c.schedule_enabled = false; });
    auto& w = make_worker();
    w.run_now("job-a");
    w.run_now("job-b");
    w.run_now("job-a");
    // The repeated job-a is left out and keeps its first place.
    EXPECT_THAT(w.queued_jobs(), ElementsAre("job-a", "job-b"));
    // Read at each start: the tick has taken both requests, yet the second one still waits; a
    // request made meanwhile waits behind it.
    std::vector<std::vector<std::string>> at_start;
    set_handler([&](const WorkerEvent& event) {
        if (std::holds_alternative<RunStarted>(event)) {
            at_start.push_back(w.queued_jobs());
            if (job_of(event).id == "job-a") {
                w.run_now("job-c");
            }
        }
    });
    w._tick();
    // At the start of job-a the list holds job-b but no longer job-a itself. Then job-c is asked
    // for, and at the start of job-b it is the only one waiting.
    EXPECT_THAT(at_start, ElementsAre(ElementsAre("job-b"), ElementsAre("job-c")));
    // A tick works through the requests it took at its beginning; job-c came later and waits for
    // the next one.
    EXPECT_THAT(w.queued_jobs(), ElementsAre("job-c"));
    w._tick();
    EXPECT_TRUE(w.queued_jobs().empty());
}

TEST_F(BackupWorkerTest, IsStoppingFromTheRequestUntilTheRunEnds) {
    const Job job = add_job("job-a", 3);
    auto& w = make_worker();
    w.request_stop();
    EXPECT_FALSE(w.is_stopping());  // nothing runs
    std::vector<bool> seen;
    set_handler([&](const WorkerEvent& event) {
        if (progress_done(event) == 1) {
            seen.push_back(w.is_stopping());
            w.request_stop();
            seen.push_back(w.is_stopping());
        }
    });
    w._run_one(*current_config(), job, true);
    // False before the request and true right after it, within the same event.
    EXPECT_THAT(seen, ElementsAre(false, true));
    EXPECT_EQ(store->last_run("job-a")->outcome, "stopped");
    EXPECT_FALSE(w.is_stopping());
}

// ---------------------------------------------------------------------------------------------
// The thread

TEST_F(BackupWorkerTest, StopDuringTheFirstWaitEndsWithoutTheClosingLine) {
    change_config([](Config& c) { c.catch_up_delay_minutes = 1; });
    auto& w = make_worker();
    testkit::LogCapture capture;
    w.start();
    // The log line shows that the wait has been reached. This takes at most 30 seconds and the
    // stop below at most 20, together less than the minute, so a true answer means the wait was
    // cut short.
    ASSERT_TRUE(eventually([&] { return capture.contains("Waiting 1 minute(s) before checking the schedule."); }));
    EXPECT_TRUE(w.stop(20));
    EXPECT_FALSE(w.is_running());
    EXPECT_TRUE(capture.contains("INFO backup_worker: Backup scheduler started."));
    EXPECT_FALSE(capture.contains("Backup scheduler stopped."));
}

TEST_F(BackupWorkerTest, RunNowDuringTheFirstWaitRunsAtOnceAndStopWhileIdleEndsTheLoop) {
    add_job("job-a", 1);
    add_job("job-b", 1);
    change_config([](Config& c) { c.catch_up_delay_minutes = 1; });
    auto& w = make_worker();
    testkit::LogCapture capture;
    w.start();
    ASSERT_TRUE(eventually([&] { return capture.contains("Waiting 1 minute(s)"); }));
    w.start();  // a second start makes no second thread and logs nothing
    // Has to wake the worker from its first wait: eventually gives up after 30 seconds, well
    // before the minute is over.
    w.run_now("job-b");
    // The requested run, then the scheduled check in the same tick.
    ASSERT_TRUE(eventually([&] { return has_event("finished job-a"); }));
    // Requested job-b comes before the due job-a, and having run at the due time it is not started
    // a second time.
    EXPECT_THAT(event_names(), ElementsAre("started job-b", "finished job-b", "started job-a", "finished job-a"));

#ifndef _WIN32
    bool named = false;
    // Linux lists each thread of the process here, with its name in the file comm. Names are cut
    // to 15 characters, and "backup-worker" fits with 13. The look must come before stop, while
    // the thread still exists.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        std::getline(in, name);
        named = named || name == "backup-worker";
    }
    EXPECT_TRUE(named);
#endif

    EXPECT_TRUE(w.stop(20));
    EXPECT_FALSE(w.is_running());
    EXPECT_TRUE(capture.contains("INFO backup_worker: Backup scheduler stopped."));
    int started_lines = 0;
    for (const auto& line : capture.lines()) {
        // Compares the whole line, so the count shows that the second start logged nothing.
        started_lines += line == "INFO backup_worker: Backup scheduler started." ? 1 : 0;
    }
    EXPECT_EQ(started_lines, 1);
}

TEST_F(BackupWorkerTest, StopDuringARunEndsItAfterTheCurrentFileAndSkipsTheRest) {
    add_job("job-a", 5);
    add_job("job-b", 1);
    change_config([](Config& c) { c.schedule_enabled = false; });
    auto& w = make_worker();
    set_handler([&](const WorkerEvent& event) {
        if (progress_done(event) == 2) {
            // Called on the worker's own thread, so it must not wait for that thread to end.
            w.stop();
        }
    });
    // Both requests are queued before the thread starts, so job-b is certainly waiting when the
    // stop comes.
    w.run_now("job-a");
    w.run_now("job-b");
    w.start();
    ASSERT_TRUE(eventually([&] { return !w.is_running(); }));
    EXPECT_THAT(event_names(), ElementsAre("started job-a", "finished job-a"));
    const auto row = store->last_run("job-a");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->outcome, "stopped");
    // The stop came at the event for the second file. That small file was still copied, and the
    // remaining three were not begun.
    EXPECT_EQ(row->new_files, 2);
    EXPECT_FALSE(store->last_run("job-b").has_value());
}

// A stop that comes while a large file is copied ends the run within that file: the copy is
// abandoned rather than finished, and the run is recorded as stopped, not failed.
TEST_F(BackupWorkerTest, StopDuringALargeFileEndsTheRunWithinThatFile) {
    if (testkit::running_under_wine()) {
        GTEST_SKIP() << testkit::WINE_COPY_PROGRESS;
    }
    // No small files, so big.bin is the only one and the event with count 1 belongs to it.
    const Job job = add_job("job-a", 0);
    // Four chunks and one byte: large enough that the copy takes several steps and can be broken
    // off between them.
    const std::string big(static_cast<std::size_t>(4 * file_io::COPY_CHUNK_BYTES + 1), 'b');
    testkit::write_file(dir / "src-job-a" / "big.bin", big);
    change_config([](Config& c) { c.schedule_enabled = false; });
    auto& w = make_worker();
    set_handler([&](const WorkerEvent& event) {
        if (progress_done(event) == 1) {  // the copy of big.bin starts right after this
            w.stop();
        }
    });
    w.run_now("job-a");
    w.start();
    ASSERT_TRUE(eventually([&] { return !w.is_running(); }));
    EXPECT_THAT(event_names(), ElementsAre("started job-a", "finished job-a"));
    const auto row = store->last_run("job-a");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->outcome, "stopped");
    // The abandoned file counts as neither new nor failed.
    EXPECT_EQ(row->new_files, 0);
    EXPECT_EQ(row->failed, 0);
    const std::filesystem::path copy = std::filesystem::path(job.destination) / "Docs" / "big.bin";
    EXPECT_FALSE(std::filesystem::exists(copy));
    // Nothing half-written may stay behind, neither under the final name nor under the temporary
    // one.
    EXPECT_FALSE(std::filesystem::exists(copy.string() + ".sktmp"));
}

TEST_F(BackupWorkerTest, WaitIdleTrueWhenTheRunStopsInTimeFalseWhenNot) {
    add_job("job-a", 5);
    change_config([](Config& c) { c.schedule_enabled = false; });
    auto& w = make_worker();
    // Set on the worker's thread and read on this one, hence atomic.
    std::atomic<bool> in_run{false};
    Gate asked;
    set_handler([&](const WorkerEvent& event) {
        if (progress_done(event) == 1) {
            in_run = true;
            asked.wait();
        }
    });
    w.start();

    // The run stops within the time.
    w.run_now("job-a");
    ASSERT_TRUE(eventually([&] { return in_run.load(); }));
    // The order matters: the request is made while the run is held at its first file. With the
    // gate opened first, five small files could be finished before the stop arrived.
    w.request_stop();
    asked.open();
    EXPECT_TRUE(w.wait_idle(20));
    ASSERT_TRUE(eventually([&] { return has_event("finished job-a"); }));
    EXPECT_EQ(store->last_run("job-a")->outcome, "stopped");

    // The run does not stop in time: false, and its request stays set until `start`.
    Gate release;
    // Reset before the next request; otherwise the wait below would pass at once on the value left
    // from the first run.
    in_run = false;
    set_handler([&](const WorkerEvent& event) {
        if (progress_done(event) == 1) {
            in_run = true;
            release.wait();
        }
    });
    w.run_now("job-a");
    ASSERT_TRUE(eventually([&] { return in_run.load(); }));
    // Nobody calls request_stop for this run, and yet it is recorded as stopped below: wait_idle
    // makes the request itself, and it stays in force after the time has run out.
    EXPECT_FALSE(w.wait_idle(0.5));
    EXPECT_TRUE(w.is_busy());
    release.open();
    ASSERT_TRUE(eventually([&] { return !w.is_busy(); }));
    EXPECT_EQ(store->last_run("job-a")->outcome, "stopped");
    EXPECT_TRUE(w.is_running());  // the loop itself goes on
}

TEST_F(BackupWorkerTest, ReadersOnOtherThreadsWhileTheWorkerRecords) {
    for (const char* id : {"job-a", "job-b", "job-c"}) {
        add_job(id, 20);
    }
    change_config([](Config& c) { c.schedule_enabled = false; });
    auto& w = make_worker();
    std::atomic<bool> done{false};
    // Reads the worker and the store without pause while the worker writes to both. The triple
    // must come from one moment, or the count could be seen against another run's total.
    std::thread reader([&] {
        while (!done) {
            const auto triple = w.progress();
            EXPECT_LE(triple.done, triple.total);
            (void)w.current_job();
            (void)w.is_busy();
            (void)store->last_run("job-a");
            (void)store->recent();
        }
    });
    w.start();
    for (const char* id : {"job-a", "job-b", "job-c"}) {
        w.run_now(id);
    }
    // An EXPECT rather than an ASSERT: an early return would destroy the reader thread before it
    // is joined, which ends the whole program.
    EXPECT_TRUE(eventually([&] { return has_event("finished job-c"); }));
    done = true;
    reader.join();
    EXPECT_TRUE(w.stop(20));
    EXPECT_EQ(store->recent().size(), 3u);
}

TEST_F(BackupWorkerTest, DestroyingTheWorkerDoesNotWaitForARunThatHangs) {
    add_job("job-a", 2);
    change_config([](Config& c) { c.schedule_enabled = false; });
    backup_worker::Options short_grace;
    // Destruction may wait 0.05 seconds for the run, while the gate holds it for up to 30, so the
    // two cannot be confused.
    short_grace.destroy_grace_seconds = 0.05;
    auto& w = make_worker(short_grace);
    // Shared with the handler, which may still be waiting on the gate after the test body has
    // returned, for instance after a failed check.
    auto release = std::make_shared<Gate>();
    std::atomic<bool> in_run{false};
    set_handler([&in_run, release](const WorkerEvent& event) {
        if (std::holds_alternative<RunProgress>(event)) {
            in_run = true;
            release->wait();
        }
    });
    w.start();
    w.run_now("job-a");
    ASSERT_TRUE(eventually([&] { return in_run.load(); }));
    worker.reset();
    // Destruction has come back while the run still hangs in its first file: it did not wait
    // for the run (had it waited, the run would have gone on once the gate gave up, and ended).
    EXPECT_FALSE(store->last_run("job-a").has_value());
    release->open();
    // The left thread finishes its run with its share of the store.
    EXPECT_TRUE(eventually([&] { return store->last_run("job-a").has_value(); }));
    // Destroying the worker asked the run to stop, so the run ends early once it is let go.
    EXPECT_EQ(store->last_run("job-a")->outcome, "stopped");
    // ... and then ends, letting go of its share.
    EXPECT_TRUE(eventually([&] { return store.use_count() == 1; }));
}
