/*
 * Checks when an update may be looked for and installed, and what happens to the backup worker
 * around the swap of the program. The time rules are plain calls with numbers. The install tests
 * run install_update with a real worker and history store, while download, swap and exit are
 * replaced by steps that a test sets. The path is download, worker stopped, swap, exit, and a Quit
 * may cut in along the way. Update, worker and test can be on different threads, so what they
 * share is atomic or behind a mutex.
 */
#include "app/update_policy.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "base/path_text.h"
#include "core/destination.h"
#include "support/test_support.h"

using namespace strandkeep;

namespace {

struct WindowCase {
    int start;
    int end;
    int hour;
    bool inside;
};

TEST(UpdatePolicy, InstallWindowTable) {
    // The start hour belongs to the window and the end hour does not: 3 to 5 covers hours 3 and 4.
    // A start later than the end runs over midnight, so 22 to 2 covers 22, 23, 0 and 1. Equal
    // hours mean the whole day, which 0 to 23 is not, since it leaves out hour 23.
    const WindowCase cases[] = {
        {3, 5, 2, false},  {3, 5, 3, true},   {3, 5, 4, true},   {3, 5, 5, false},
        {22, 2, 21, false}, {22, 2, 22, true}, {22, 2, 23, true}, {22, 2, 0, true},
        {22, 2, 1, true},  {22, 2, 2, false}, {4, 4, 0, true},   {4, 4, 4, true},
        {4, 4, 23, true},  {0, 23, 23, false}, {0, 23, 0, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(update_policy::in_window(c.start, c.end, c.hour), c.inside)
            << "window " << c.start << "-" << c.end << " at hour " << c.hour;
    }
}

TEST(UpdatePolicy, CheckIsDueAfterTheSetHoursCountingFromThePreviousStart) {
    // The arguments are the present time and the previous start, both in seconds, and the interval
    // in hours. A previous start of 0 lies so far back that the check is due at once. Six hours
    // are 21600 seconds: one second less is too early, exactly that many is enough.
    EXPECT_TRUE(update_policy::check_due(1.7e9, 0.0, 6));  // after start-up: at once
    EXPECT_FALSE(update_policy::check_due(6 * 3600.0 - 1, 0.0, 6));
    EXPECT_TRUE(update_policy::check_due(6 * 3600.0, 0.0, 6));
    // Values under 1 count as 1 hour.
    EXPECT_FALSE(update_policy::check_due(3599.0, 0.0, 0));
    EXPECT_TRUE(update_policy::check_due(3600.0, 0.0, -5));
    // A clock set back delays the next check.
    EXPECT_FALSE(update_policy::check_due(100.0, 5000.0, 1));
}

}  // namespace

// ---- Installing: the worker, Quit, and a new version that did not start ----

namespace strandkeep {
namespace {

namespace fs = std::filesystem;

// Waits for a condition with a generous limit, so that a failing test ends instead of hanging.
template <typename Condition>
bool eventually(Condition condition, double seconds = 30) {
    // The steady clock does not jump when the system time is set, so the limit holds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Asks once more after the loop, so a condition that came true during the last sleep still
    // counts. The condition is therefore called several times and must not change anything.
    return condition();
}

// The hash tells one offered file from another, as the version stays 9.0.0 for all of them.
updater::UpdateInfo offered(const std::string& sha256 = std::string(64, 'a')) {
    return updater::UpdateInfo{"9.0.0", "https://updates.example.test/new", sha256, "", "linux"};
}

// An update context around a real worker with one job, whose run, once started, stays in its
// first file until it is asked to stop; an update client whose steps the test sets, recording
// what the swap saw of the worker.
class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        Job job;
        job.id = "job-a";
        job.name = "Job A";
        job.destination = path_text::to_text(dir_ / "dest");
        job.sources = {JobSource{path_text::to_text(dir_ / "src"), "Docs"}};
        for (int i = 0; i < 3; ++i) {
            testkit::write_file(dir_ / "src" / ("file" + std::to_string(i) + ".txt"), "content");
        }
        ASSERT_TRUE(destination::designate(job.destination, job.id, job.name).ok());
        auto config = std::make_shared<Config>();
        config->schedule_enabled = false;
        config->jobs = {job};
        store_ = std::make_shared<JobStore>(dir_ / "history.db");
        // The worker's callback needs the worker, which does not exist until its constructor has
        // returned. This holder is filled in right after that, before a test starts the worker. It
        // stores a plain pointer, because a shared one would make the worker keep itself alive.
        auto holding = std::make_shared<std::atomic<BackupWorker*>>(nullptr);
        worker_ = std::make_shared<BackupWorker>(
            [config] { return std::shared_ptr<const Config>(config); }, store_,
            [holding, in_run = in_run_](const WorkerEvent& event) {
                // exchange returns the old value, so the first progress event passes and sets the
                // flag, while later ones return at once. Other events leave the flag alone,
                // because the left side of the condition already decides.
                if (!std::holds_alternative<RunProgress>(event) || in_run->exchange(true)) {
                    return;
                }
                const auto stop_asked = (*holding).load()->_stop_test();
                // Blocking in the callback is what keeps the run in its first file. If no stop is
                // asked for, it goes on after 30 seconds.
                eventually(stop_asked);
            });
        holding->store(worker_.get());

        context_.config = [config] { return std::shared_ptr<const Config>(config); };
        context_.worker = worker_;
        context_.show = [this](dialogs::Kind, const std::string& text) {
            // The box may be asked for on the update's thread while the test reads the list.
            std::lock_guard lock(mutex_);
            shown_.push_back(text);
        };
        context_.end_loop = [] {};
        context_.rolled_back_record = dir_ / "update_rolled_back.txt";
        context_.client.check = [](const std::string&) { return std::optional(offered()); };
        context_.client.download = [this](const updater::UpdateInfo&) {
            // Counted before the step, so a download that ends by throwing is counted as well.
            ++downloads_;
            download_step_();
            return fs::path();
        };
        context_.client.apply_and_restart = [this](const fs::path&) {
            ++swaps_;
            // The worker's state is taken before the step runs, because the step may throw.
            busy_at_swap_ = worker_->is_busy();
            running_at_swap_ = worker_->is_running();
            return swap_step_();
        };
        context_.client.exit_soon = [this] { ++exits_; };
    }
    void TearDown() override { worker_.reset(); }

    // install_update on a thread of its own, as the update thread runs it.
    std::thread install_in_background(const updater::UpdateInfo& info = offered()) {
        // The offer is captured by copy: the default argument is a temporary that is gone once
        // this function returns. The caller must join the thread while the fixture still exists.
        return std::thread([this, info] { update_policy::install_update(context_, info, true); });
    }

    // What the controller's Quit does for the update: the signal, then the worker stopped.
    void quit() {
        // The signal goes first, so that an update still under way can see the Quit and does not
        // start the worker again after it was stopped.
        context_.quit->quit();
        worker_->stop(10);
    }

    size_t count_lines(const std::string& text) const {
        size_t count = 0;
        for (const auto& line : log_.lines()) {
            // Adds one for each line that contains the text, however often it occurs in that line.
            count += line.find(text) != std::string::npos;
        }
        return count;
    }

    std::vector<std::string> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }

    // Declared before the store and the worker and so destroyed after them, which keeps their
    // database and folders in place until they are gone.
    testkit::TempDir dir_;
    testkit::LogCapture log_;
    std::shared_ptr<JobStore> store_;
    std::shared_ptr<BackupWorker> worker_;
    std::shared_ptr<std::atomic<bool>> in_run_ = std::make_shared<std::atomic<bool>>(false);
    update_policy::Context context_;
    std::function<void()> download_step_ = [] {};
    std::function<bool()> swap_step_ = [] { return true; };
    std::atomic<int> downloads_{0};
    std::atomic<int> swaps_{0};
    std::atomic<int> exits_{0};
    // These two start as false, so checking them for false proves something just together with a
    // swap count that shows the swap was reached.
    std::atomic<bool> busy_at_swap_{false};
    std::atomic<bool> running_at_swap_{false};
    std::mutex mutex_;
    std::vector<std::string> shown_;
};

TEST_F(InstallTest, ABackupStartedDuringTheDownloadIsStoppedAndTheWorkerHeldBeforeTheSwap) {
    worker_->start();
    download_step_ = [this] {
        worker_->run_now("job-a");
        // The download does not end before the backup is really in its first file; otherwise the
        // update might find an idle worker and the test would prove nothing.
        ASSERT_TRUE(eventually([this] { return in_run_->load(); }));
    };
    update_policy::install_update(context_, offered(), false);

    EXPECT_EQ(swaps_, 1);
    EXPECT_FALSE(busy_at_swap_) << "the backup ran into the swap";
    EXPECT_FALSE(running_at_swap_) << "the worker could start another backup during the swap";
    EXPECT_EQ(exits_, 1);
    ASSERT_TRUE(store_->last_run("job-a").has_value());
    EXPECT_EQ(store_->last_run("job-a")->outcome, "stopped");
}

TEST_F(InstallTest, QuitDuringTheDownloadForbidsTheSwapAndLeavesTheWorkerStopped) {
    struct Case {
        std::string what;
        bool download_ends_on_cancel;  // as the real one does; else it finishes regardless
    };
    // The log covers both rounds, so the expected count is 1 after the first and 2 after the
    // second.
    size_t cancelled_lines = 0;
    for (const Case& c : {Case{"cancelled download", true}, Case{"download finished all the same", false}}) {
        SCOPED_TRACE(c.what);
        // Each round needs a new signal, as the one from the round before has already been told to
        // quit.
        context_.quit = std::make_shared<update_policy::QuitSignal>();
        worker_->start();
        std::atomic<bool> downloading{false};
        download_step_ = [&] {
            downloading = true;
            if (c.download_ends_on_cancel) {
                ASSERT_TRUE(eventually([&] { return context_.quit->quitting(); }));
                throw updater::HttpError("The transfer of https://updates.example.test/new was cancelled.",
                                         updater::CANCELLED_CODE, 200);
            }
            // This download ends normally although the Quit came, so the update has to look at the
            // signal again between the download and the swap.
            ASSERT_TRUE(eventually([&] { return context_.quit->quitting(); }));
        };
        std::thread update = install_in_background();
        // Quit must fall into the download, not before it, so the test waits until the step has
        // been entered.
        ASSERT_TRUE(eventually([&] { return downloading.load(); }));
        quit();
        // Joined before the checks, so that the update can no longer change the counts or the
        // worker.
        update.join();

        EXPECT_EQ(swaps_, 0);
        EXPECT_EQ(exits_, 0);
        EXPECT_FALSE(worker_->is_running()) << "the update started the worker again after Quit";
        EXPECT_EQ(count_lines("INFO tray_app: Update to v9.0.0 cancelled: the program is quitting."),
                  ++cancelled_lines);
        EXPECT_FALSE(log_.contains("[ERROR]"));
        EXPECT_TRUE(shown().empty());
    }
}

TEST_F(InstallTest, QuitWaitsForASwapUnderWayAndAFailedSwapThenLeavesTheWorkerStopped) {
    worker_->start();
    std::atomic<bool> swapping{false};
    std::atomic<bool> swap_over{false};
    swap_step_ = [&]() -> bool {
        swapping = true;
        // The swap goes on until the Quit has been asked for, then fails.
        EXPECT_TRUE(eventually([&] { return context_.quit->quitting(); }));
        swap_over = true;
        throw updater::UpdateError("Could not put the new version in place: No space left on device");
    };
    std::thread update = install_in_background();
    ASSERT_TRUE(eventually([&] { return swapping.load(); }));
    quit();
    // Checked before the join on purpose: at this point nothing but quit() itself can have waited
    // for the swap.
    EXPECT_TRUE(swap_over) << "the Quit went on while the swap was under way";
    update.join();
    EXPECT_TRUE(log_.contains("[ERROR] Could not install the update: Could not put the new version in place"));
    EXPECT_FALSE(worker_->is_running()) << "the failed swap started the worker again after Quit";
    EXPECT_EQ(exits_, 0);
}

TEST_F(InstallTest, AFileThatDidNotStartIsNotInstalledAgainButAnotherFileIs) {
    worker_->start();
    swap_step_ = []() -> bool { throw updater::NewVersionDidNotStart(); };
    update_policy::install_update(context_, offered(), false);
    EXPECT_EQ(swaps_, 1);
    EXPECT_TRUE(log_.contains("ERROR tray_app: [ERROR] Could not install the update: The new version did not "
                              "start; the previous version was put back."));
    // Without a Quit, a failed swap leaves the worker running again, so backups go on.
    EXPECT_TRUE(worker_->is_running());

    // Remembered across a restart: a new context reads the same record.
    update_policy::Context restarted = context_;
    restarted.quit = std::make_shared<update_policy::QuitSignal>();
    update_policy::install_update(restarted, offered(), true);
    // Still 1: the refusal comes before the download, not after it.
    EXPECT_EQ(downloads_, 1) << "the file that did not start was downloaded again";
    EXPECT_TRUE(log_.contains("INFO tray_app: Update v9.0.0 is not installed again: this file did not start "
                              "before, and the previous version was put back. Waiting for a release with "
                              "another file."));
    EXPECT_EQ(shown(), (std::vector<std::string>{
                           "Version 9.0.0 did not start on this computer before, so the previous version was "
                           "kept. This file is not installed again; the next release will be installed when "
                           "it is published."}));

    swap_step_ = [] { return true; };
    // Same version and address, another hash: this is enough for the file to be installed. The
    // totals are then two downloads and two swaps, but one exit, because the failed swap did not
    // end the program.
    update_policy::install_update(restarted, offered(std::string(64, 'b')), false);
    EXPECT_EQ(downloads_, 2);
    EXPECT_EQ(swaps_, 2);
    EXPECT_EQ(exits_, 1);
}

}  // namespace
}  // namespace strandkeep
