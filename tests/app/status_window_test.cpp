/*
 * Exercises the status window through its visible parts: label texts, label colours, buttons,
 * progress bars and scroll position. Most tests put jobs and history into the application object
 * first and then ask the fixture for the window, which refreshes it and waits until the
 * destination checks have answered. The clock is fixed, so relative times come out the same on
 * each run. Two tests swap in a destination check they can hold back, to see what the window shows
 * in the meantime and what becomes of answers that come too late. One test holds a real worker run
 * on a second thread while it reads the cards.
 */
#include "app/status_window.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <QLayout>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/ui_common.h"
#include "app/window_test_support.h"
#include "base/logging.h"
#include "core/destination.h"

using namespace strandkeep;
using namespace strandkeep::window_test;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

namespace {

constexpr double NOW = 1'750'000'000.0;

// Passes a colour through QColor so that both sides of a comparison have the same spelling: "red"
// and "#ff0000" both become "#ff0000".
std::string colour(const char* name) {
    return QColor(name).name().toStdString();
}

// A destination check that the test holds until it lets it go. Every wait ends after LIMIT at
// the latest, so that a test that goes wrong fails instead of hanging.
class HeldCheck {
  public:
    static constexpr std::chrono::seconds LIMIT{10};

    // The closure holds its own shared_ptr to the state, so a check still waiting stays valid even
    // after the HeldCheck is gone. The lock is given up before the real check runs, so calls() and
    // set_open() don't wait for the disk.
    destination_watch::Check check() const {
        return [state = state_](const Job& job) {
            {
                std::unique_lock lock(state->mutex);
                // Counted before the wait, so wait_for_calls() returns while the check is still
                // held.
                ++state->calls;
                state->changed.notify_all();
                // The result is ignored on purpose: after LIMIT the check goes on to the real
                // answer whether or not it was opened.
                state->changed.wait_for(lock, LIMIT, [&] { return state->open; });
            }
            return destination_watch::check_destination(job);
        };
    }
    // True once `count` checks have begun.
    bool wait_for_calls(int count) const {
        // The count runs from the creation of the HeldCheck and is not reset, so a test waits for
        // 2 to see its second check begin. False means LIMIT passed first.
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, LIMIT, [&] { return state_->calls >= count; });
    }
    int calls() const {
        std::lock_guard lock(state_->mutex);
        return state_->calls;
    }
    // Closing affects only checks that have yet to pass the wait. A waiting check reads the flag
    // when it wakes, so wait for its answer before closing again, or it may stay held.
    void set_open(bool open) const {
        std::lock_guard lock(state_->mutex);
        state_->open = open;
        state_->changed.notify_all();
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int calls = 0;
        bool open = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class StatusWindowTest : public WindowTest {
  protected:
    void SetUp() override {
        WindowTest::SetUp();
        clock::set_source_for_tests([] { return NOW; });
    }

    // The window, refreshed, once every destination it checks has answered.
    StatusWindow& window() {
        // Built on first use, so a test can set up jobs and history beforehand. A test that stores
        // its own window in window_ gets that one back here.
        if (window_ == nullptr) {
            window_ = new StatusWindow(*app);
            // Each refresh asks again, so that every check reads the folders as the test left them.
            window_->_set_recheck_seconds(0);
        }
        // Runs on every call, so label or button pointers taken from the body earlier should not
        // be used after another window() or texts().
        window_->refresh();
        EXPECT_TRUE(wait_for_destination_checks(*window_));
        return *window_;
    }

    // A destination designated for the job, so the card's first line is the free space.
    std::filesystem::path ready_destination(const std::string& job_id,
                                            const std::string& name = "dest") {
        const auto dest = dir.path() / name;
        EXPECT_TRUE(destination::designate(dest, job_id, "Job").ok());
        return dest;
    }

    // Takes the stats by value because it overwrites the start time: 3 * 3600 = 10,800 seconds
    // before the fixed clock, which the cards show as "3 hours ago".
    void record(const Job& job, Outcome outcome, const std::string& reason, Stats stats) {
        stats.started_at = NOW - 3 * 3600;
        stats.finish();
        app->store().record(job, stats, outcome, reason);
    }

    std::vector<std::string> texts() { return label_texts(window().body()); }

    // A watch whose checks `held` answers. A member, so that it outlives the test's windows,
    // which the controller takes down in TearDown.
    DestinationWatch* watch_of(const HeldCheck& held) {
        // The fixture keeps ownership and hands out a bare pointer. A second call destroys the
        // first watch, so no window may still be using that one.
        held_watch_ = std::make_unique<DestinationWatch>(held.check());
        return held_watch_.get();
    }

    StatusWindow* window_ = nullptr;
    std::unique_ptr<DestinationWatch> held_watch_;
};

TEST_F(StatusWindowTest, WithoutJobsOnlyTheSetUpCard) {
    // The note on Windows' own image backup is for Windows users only.
#ifdef _WIN32
    const char* const invitation =
        "Choose the folders that matter - documents, photos, accounting files - and a disk to "
        "keep them on.\nWindows already images the whole PC; this is for the data.";
#else
    const char* const invitation =
        "Choose the folders that matter - documents, photos, accounting files - and a disk to "
        "keep them on.";
#endif
    EXPECT_THAT(texts(), ElementsAre("No backup set up yet", invitation));
    EXPECT_NE(button_named(window().body(), "Set up a backup"), nullptr);
    EXPECT_EQ(window().windowTitle(), "Quorvex Strandkeep");
}

TEST_F(StatusWindowTest, EachOutcomeHasItsLineColourAndDetail) {
    const std::string next = app->next_run_text();
    Stats counts;
    counts.new_ = 4;
    counts.updated = 2;
    counts.archived = 1;
    counts.bytes_copied = 1536;
    // Copied only after the counts are filled in, so the partial case expects the same counts
    // line; its two failures show in the headline instead.
    Stats partial = counts;
    partial.failed = 2;
    partial.failures = {{"a.xlsx", "in use"}, {"b.pst", "in use"}};
    const std::string counts_line = "4 new, 2 updated, 1 moved to old versions, 1.5 KB copied";
    // The detail line is the reason when there is one, otherwise the counts. The last case has
    // neither reason nor counts and so expects a line of zeros. The 1536 bytes above read as 1.5
    // KB because 1536 / 1024 = 1.5.
    struct Case {
        Outcome outcome;
        std::string reason;
        Stats stats;
        std::string head;
        const char* colour;
        std::string detail;
    } cases[] = {
        {Outcome::ok, "", counts, "Backed up 3 hours ago", ui_common::OK_GREEN, counts_line},
        {Outcome::partial, "", partial, "Backed up 3 hours ago, with 2 file(s) skipped", ui_common::WARN,
         counts_line},
        {Outcome::stopped, "", counts, "Stopped 3 hours ago before it finished", ui_common::WARN,
         counts_line},
        {Outcome::blocked, "Not enough space.", Stats{}, "Did not run 3 hours ago", ui_common::BAD,
         "Not enough space."},
        {Outcome::blocked, "", Stats{}, "Did not run 3 hours ago", ui_common::BAD,
         "0 new, 0 updated, 0 moved to old versions, 0 B copied"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(job_store::outcome_word(c.outcome) + (" " + c.reason));
        // One digit is added to eleven zeros, which keeps the twelve-digit form only while there
        // are at most nine cases.
        const std::string id = "job-00000000000" + std::to_string(++n);
        // Leaves the job added next as the only one, so jobs[0] below is that job and lines[0] is
        // its title.
        change_config([](Config& config) { config.jobs.clear(); });
        const Job job = add_job(id, "Docs", {});
        // Each case gets its own folder, since a folder is designated for one job id.
        const auto dest = ready_destination(id, "dest" + std::to_string(n));
        change_config(
            [&](Config& config) { config.jobs[0].destination = path_text::to_text(dest); });
        record(job, c.outcome, c.reason, c.stats);

        const auto lines = texts();
        // A minimum, not an exact count: the partial case lists its failures as well.
        ASSERT_GE(lines.size(), 5u);
        EXPECT_EQ(lines[0], "Docs");
        // Only the start is compared, because the free space that follows differs from machine to
        // machine.
        EXPECT_TRUE(lines[1].rfind(path_text::to_text(dest) + "   ·   ", 0) == 0) << lines[1];
        EXPECT_EQ(lines[2], c.head);
        EXPECT_EQ(colour_of(find_label(window().body(), QString::fromStdString(c.head))),
                  colour(c.colour));
        EXPECT_EQ(lines[3], c.detail);
        EXPECT_EQ(lines[4], next);
        EXPECT_NE(button_named(window().body(), "Back up now"), nullptr);
        EXPECT_EQ(button_named(window().body(), "Stop"), nullptr);
    }
}

TEST_F(StatusWindowTest, AJobWithoutDestinationShowsTheCheckAndItsHistory) {
    const Job job = add_job("job-000000000001", "", {});
    Stats stats;
    record(job, Outcome::blocked, "The backup folder is not set.", stats);
    // Asks for the expected message and advice directly, so the test follows any change of
    // wording. The empty job name shows as "Backup".
    const auto check = destination::verify("", job.id);
    ASSERT_FALSE(check.ok());
    EXPECT_THAT(texts(), ElementsAre("Backup", check.message, check.how, "Did not run 3 hours ago",
                                     "The backup folder is not set.", app->next_run_text()));
    EXPECT_EQ(colour_of(find_label(window().body(), QString::fromStdString(check.message))),
              colour(ui_common::BAD));
}

TEST_F(StatusWindowTest, AJobThatNeverRanShowsItsNextRun) {
    const Job job = add_job("job-000000000001", "Docs", {});
    const auto dest = ready_destination(job.id);
    change_config([&](Config& config) { config.jobs[0].destination = path_text::to_text(dest); });
    const auto lines = texts();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "Never backed up yet");
    EXPECT_EQ(lines[3], app->next_run_text());
    EXPECT_EQ(colour_of(find_label(window().body(), "Never backed up yet")),
              colour(ui_common::WARN));
}

TEST_F(StatusWindowTest, FailuresShowTheCountAndTheEndsOfTheFirstThreePaths) {
    const Job job = add_job("job-000000000001", "Docs", {});
    Stats stats;
    stats.new_ = 1;
    stats.failed = 5;
    // The card keeps the last 88 characters, so the twelve x are cut off and exactly the 88 y
    // remain.
    const std::string long_path = std::string(12, 'x') + std::string(88, 'y');  // 100 characters
    stats.failures = {{long_path, "in use"}, {"b", "r"}, {"c", "r"}, {"d", "r"}, {"e", "r"}};
    record(job, Outcome::partial, "", stats);

    const auto lines = texts();
    EXPECT_THAT(lines, Contains("Backed up 3 hours ago, with 5 file(s) skipped"));
    EXPECT_THAT(lines, Contains("5 file(s) could not be copied"));
    EXPECT_THAT(
        lines,
        Contains("Usually files that were open at the time (Outlook, Excel). They are tried again "
                 "next run."));
    EXPECT_THAT(lines, Contains("  " + std::string(88, 'y')));
    EXPECT_THAT(lines, Contains("  b"));
    EXPECT_THAT(lines, Contains("  c"));
    // Of the five failures the long path, b and c take the three places, so d must not appear.
    EXPECT_THAT(lines, Not(Contains("  d")));
    EXPECT_EQ(colour_of(find_label(window().body(), "5 file(s) could not be copied")),
              colour(ui_common::WARN));
}

TEST_F(StatusWindowTest, ARunningJobShowsProgressAndStopOnEveryCardOfItsNameAndTheQueuedOneWaits) {
    const auto source = dir.path() / "src";
    testkit::write_file(source / "a.txt", "a");
    const Job running = add_job("job-000000000001", "Docs", {}, {source});
    const Job twin = add_job("job-000000000002", "Docs", {}, {source});
    const Job other = add_job("job-000000000003", "Photos", {}, {source});

    auto gate = std::make_shared<StartGate>();
    // Added before the thread starts, so the run can't get past the gate unheld.
    logging::add_sink(gate);
    std::thread run([&] { app->worker()._run_one(*app->config(), running, true); });
    EXPECT_TRUE(gate->wait_until_held());
    app->worker().run_now(other.id);  // waits behind the run in progress

    StatusWindow& shown_window = window();
    // Used up before texts() below, which refreshes the window and replaces these widgets.
    const auto bars = shown_window.body()->findChildren<QProgressBar*>();
    ASSERT_EQ(bars.size(), 2u);
    for (const QProgressBar* bar : bars) {
        // The maximum is 1 although no file is counted yet: a QProgressBar with both minimum and
        // maximum at 0 turns into a busy indicator.
        EXPECT_EQ(bar->maximum(), 1);
        EXPECT_EQ(bar->value(), 0);
    }
    EXPECT_EQ(buttons_named(shown_window.body(), "Stop").size(), 2u);
    EXPECT_EQ(buttons_named(shown_window.body(), "Back up now").size(), 1u);  // the other job
    const auto lines = texts();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "0 of 0   "), 2);
    EXPECT_THAT(lines, Contains("Never backed up yet"));  // only on the other job's card
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Waiting for Docs to finish"), 1);
    EXPECT_FALSE(button_named(shown_window.body(), "Back up now")->isEnabled());
    EXPECT_THAT(lines, Not(Contains(status_window::STOPPING_TEXT)));

    // Stop asks the worker to end the run after the file in hand; the cards say so at once.
    EXPECT_FALSE(app->worker()._stop_test()());
    buttons_named(shown_window.body(), "Stop").front()->click();
    // _stop_test() returns a callable, and the second pair of parentheses asks it whether the run
    // should stop.
    EXPECT_TRUE(app->worker()._stop_test()());
    settle();
    // Reads the body as it stands. texts() would refresh first and so hide a click that redraws
    // nothing.
    const auto stopping = label_texts(shown_window.body());
    EXPECT_EQ(std::count(stopping.begin(), stopping.end(), status_window::STOPPING_TEXT), 2);
    for (const QPushButton* stop : buttons_named(shown_window.body(), "Stop")) {
        EXPECT_FALSE(stop->isEnabled());
    }
    // The order matters: join() would wait on a run still held at the gate, and the sink stays
    // registered until the run has ended.
    gate->release();
    run.join();
    logging::remove_sink(gate);
    (void)twin;
    (void)other;
}

TEST_F(StatusWindowTest, ADestinationThatDoesNotAnswerNeverHoldsUpTheWindow) {
    const Job job = add_job("job-000000000001", "Docs", {});
    const auto dest = ready_destination(job.id);
    change_config([&](Config& config) { config.jobs[0].destination = path_text::to_text(dest); });
    const std::string ready_line = path_text::to_text(dest) + "   ·   ";
    const auto second_line = [](StatusWindow& w) {
        const auto lines = label_texts(w.body());
        return lines.size() > 1 ? lines[1] : std::string();
    };

    HeldCheck held;
    // Built directly, because window() would wait for the very check that is being held.
    auto* w = new StatusWindow(*app, watch_of(held));
    window_ = w;
    // No refresh has been asked for yet, so this first check comes from building the window.
    ASSERT_TRUE(held.wait_for_calls(1));
    w->refresh();
    w->refresh();
    settle();
    EXPECT_EQ(second_line(*w), status_window::CHECKING_TEXT);
    EXPECT_EQ(held.calls(), 1);  // one check per job at a time
    EXPECT_TRUE(w->_checking());

    held.set_open(true);
    ASSERT_TRUE(wait_for_destination_checks(*w));
    EXPECT_EQ(second_line(*w).rfind(ready_line, 0), 0u) << second_line(*w);

    // The next check is held too: meanwhile the card shows the answer it has.
    held.set_open(false);
    // With no waiting time between checks, the next refresh asks again although an answer is
    // already there.
    w->_set_recheck_seconds(0);
    w->refresh();
    ASSERT_TRUE(held.wait_for_calls(2));
    settle();
    EXPECT_EQ(second_line(*w).rfind(ready_line, 0), 0u) << second_line(*w);
    held.set_open(true);
    EXPECT_TRUE(wait_for_destination_checks(*w));
}

TEST_F(StatusWindowTest, AnAnswerThatArrivesAfterTheWindowOrTheWatchIsGoneIsDropped) {
    add_job("job-000000000001", "Docs", {});
    HeldCheck held;
    auto* w = new StatusWindow(*app, watch_of(held));
    ASSERT_TRUE(held.wait_for_calls(1));
    // Deleted while its check is still held, and not stored in window_, so the fixture keeps no
    // dangling pointer.
    delete w;
    held.set_open(true);
    // The watch keeps the answer; nothing of the window may run then.
    const auto deadline = std::chrono::steady_clock::now() + HeldCheck::LIMIT;
    // The event loop has to run here, since that is how the answer gets from the checking thread
    // to the watch.
    while (held_watch_->checking() && std::chrono::steady_clock::now() < deadline) {
        settle();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(held_watch_->checking());
    EXPECT_NE(held_watch_->answer_for(app->config()->jobs[0]), nullptr);

    // A check still out when the watch itself goes hands its answer to a closed queue.
    held.set_open(false);
    held_watch_->_set_recheck_seconds(0);
    held_watch_->look(app->config()->jobs, true);
    ASSERT_TRUE(held.wait_for_calls(2));
    held_watch_.reset();
    held.set_open(true);
    // Gives the late answer at least 50 * 2 = 100 ms of event loop to turn up. There is nothing to
    // compare: a delivery to the destroyed watch would show as a crash.
    for (int i = 0; i < 50; ++i) {
        settle();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

TEST_F(StatusWindowTest, RefreshReplacesTheBodyWithoutLeavingWidgetsBehind) {
    add_job("job-000000000001", "Docs", {});
    StatusWindow& w = window();
    // Lets deferred deletions finish first, so the baseline holds only live objects. One object
    // left behind per refresh would then add 20.
    settle();
    const auto before = w.body()->findChildren<QObject*>().size();
    for (int i = 0; i < 20; ++i) {
        w.refresh();
    }
    settle();
    EXPECT_EQ(w.body()->findChildren<QObject*>().size(), before);
    EXPECT_TRUE(w.updatesEnabled());
}

TEST_F(StatusWindowTest, ClosingHidesAndShowComesBack) {
    StatusWindow& w = window();
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.size(), QSize(760, 620));
    w.close();
    EXPECT_FALSE(w.isVisible());
    add_job("job-000000000001", "Docs", {});
    w.show();
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(texts().front(), "Docs");

    // More cards than fit: they scroll instead of making the window taller.
    for (int i = 2; i <= 6; ++i) {
        add_job("job-00000000000" + std::to_string(i), "Docs " + std::to_string(i), {});
    }
    w.refresh();
    settle();
    EXPECT_EQ(w.size(), QSize(760, 620));
}

TEST_F(StatusWindowTest, ManyJobsScrollUnderTheHeaderAndARefreshKeepsThePlace) {
    for (int i = 1; i <= 8; ++i) {
        add_job("job-00000000000" + std::to_string(i), "Job " + std::to_string(i), {});
    }
    StatusWindow& w = window();
    QScrollArea* area = w.body();
    ASSERT_NE(area->widget(), nullptr);
    // Makes sure the cards really overflow; otherwise the visibility checks below would pass
    // without any scrolling.
    EXPECT_GT(area->widget()->height(), area->viewport()->height());
    QWidget* header = w.layout()->itemAt(0)->widget();
    ASSERT_NE(header, nullptr);
    EXPECT_FALSE(area->isAncestorOf(header));

    for (int i = 1; i <= 8; ++i) {
        const QString title = QStringLiteral("Job %1").arg(i);
        SCOPED_TRACE(title.toStdString());
        QLabel* label = find_label(area->widget(), title);
        ASSERT_NE(label, nullptr);
        area->ensureWidgetVisible(label);
        // In viewport coordinates, a top of at least 0 and a bottom within the height mean the
        // whole label is in view.
        const QPoint top = label->mapTo(area->viewport(), QPoint(0, 0));
        EXPECT_GE(top.y(), 0);
        EXPECT_LE(top.y() + label->height(), area->viewport()->height());
        EXPECT_EQ(header->y(), 0);
    }

    // Redraws come once per copied file: each leaves the reader where they were.
    const int bottom = area->verticalScrollBar()->maximum();
    // With a maximum of 0 the position could not move, and the last comparison would prove
    // nothing.
    ASSERT_GT(bottom, 0);
    area->verticalScrollBar()->setValue(bottom);
    w.refresh();
    settle();
    EXPECT_EQ(area->verticalScrollBar()->value(), bottom);
}

TEST(StatusWindowHelpers, LastCharsCountsCharactersNotBytes) {
    EXPECT_EQ(status_window::last_chars("abc", 5), "abc");
    EXPECT_EQ(status_window::last_chars("abcdef", 3), "def");
    // Each umlaut takes two bytes in UTF-8, so cutting by bytes would keep half of the ö and the ü
    // instead of three letters.
    EXPECT_EQ(status_window::last_chars("xäöü", 3), "äöü");
}

}  // namespace
