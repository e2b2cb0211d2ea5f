// Renders every window in the states a user meets most and keeps the pictures as test
// artefacts (PNG), so that a person can look at them: $STRANDKEEP_E2E_ARTIFACTS when set,
// otherwise e2e-artifacts in the build folder.
#include <cstdlib>
#include <ctime>
#include <thread>

#include <QImage>
#include <QListWidget>
#include <QTreeWidget>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>

#include "app/job_window.h"
#include "app/restore_window.h"
#include "app/settings_window.h"
#include "app/status_window.h"
#include "app/window_test_support.h"
#include "base/logging.h"
#include "core/backup_engine.h"
#include "core/destination.h"

using namespace strandkeep;
using namespace strandkeep::window_test;

namespace {

// A fixed clock reading in seconds: runs are dated by subtracting from it, so "two hours ago"
// reads the same in every picture, whenever the tests are run.
constexpr double NOW = 1'750'000'000.0;

std::filesystem::path artefact_dir() {
    // A variable that is set but empty counts as unset. The null check has to come first, since
    // getenv returns null for an unset name. The folder is only named here; SetUp creates it.
    if (const char* dir = std::getenv("STRANDKEEP_E2E_ARTIFACTS"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    return testkit::bin_dir().parent_path() / "e2e-artifacts";
}

// Every test builds its state first, opens the window on it and then calls save, which waits for
// background work before it draws.
class WindowScreenshots : public WindowTest {
  protected:
    void SetUp() override {
        WindowTest::SetUp();
        // Set before a test creates any job, run or window, so that they all read the same time.
        clock::set_source_for_tests([] { return NOW; });
        // The windows look for their images beside the program.
        std::filesystem::create_directories(dir.path() / "program" / "assets");
        for (const char* name : {"logo.png", "logo_dark.png", "icon.ico"}) {
            // copy_file throws when the source is missing or the target exists, so a missing image
            // fails the test here instead of leaving a gap in a picture.
            std::filesystem::copy_file(testkit::source_dir() / "assets" / name,
                                       dir.path() / "program" / "assets" / name);
        }
        std::filesystem::create_directories(artefact_dir());
    }

    // Saves the window as <name>.png and checks that it drew something of its own size.
    void save(QWidget* window, const std::string& name) {
        // qobject_cast gives null for other window types, so each wait applies only to its own
        // kind. Without the waits the picture could show a check or a listing still in progress.
        if (auto* status = qobject_cast<StatusWindow*>(window)) {
            EXPECT_TRUE(wait_for_destination_checks(*status));
        }
        if (auto* restore = qobject_cast<RestoreWindow*>(window)) {
            EXPECT_TRUE(wait_for_restore_work(*restore));
        }
        settle();
        const QPixmap picture = window->grab();
        const auto path = artefact_dir() / (name + ".png");
        // A failed ASSERT leaves only save, not the calling test, so tests that hold a worker
        // thread still reach their release and join.
        ASSERT_TRUE(picture.save(qt(path), "PNG")) << path;
        // A pixmap counts device pixels and a widget logical ones, so this equality expects a
        // device pixel ratio of 1.
        EXPECT_EQ(picture.size(), window->size());
        std::cout << "screenshot: " << path_text::to_text(path) << "\n";
    }

    Job documents_job() {
        const auto source = dir.path() / "Documents";
        testkit::write_file(source / "report.docx", "r");
        // The identifier and name given to designate must match those given to add_job below.
        // EXPECT is used because ASSERT cannot return from a function that yields a Job.
        const auto dest = dir.path() / "Backup disk";
        // Set up before the job is added: adding it asks for the destination's check at once.
        EXPECT_TRUE(destination::designate(dest, "job-0123456789ab", "Documents").ok());
        return add_job("job-0123456789ab", "Documents", dest, {source, dir.path() / "Photos"});
    }
};

TEST_F(WindowScreenshots, StatusWithoutJobs) {
    StatusWindow window(*app);
    save(&window, "status_no_jobs");
}

TEST_F(WindowScreenshots, StatusAfterARunThatWentWell) {
    const Job job = documents_job();
    Stats stats;
    stats.started_at = NOW - 2 * 3600;
    stats.new_ = 1204;
    stats.updated = 36;
    stats.archived = 41;
    stats.bytes_copied = 3'400'000'000;
    // Recorded before the window is built, so the run is already in the history when the window
    // first reads it.
    app->store().record(job, stats.finish(), Outcome::ok);
    StatusWindow window(*app);
    save(&window, "status_ok");
}

TEST_F(WindowScreenshots, StatusWithFailedFilesAndAMissingDisk) {
    const Job job = documents_job();
    Stats stats;
    stats.started_at = NOW - 26 * 3600;
    stats.new_ = 12;
    stats.updated = 3;
    // Kept equal to the number of entries in failures below: four files, four entries.
    stats.failed = 4;
    stats.bytes_copied = 52'000'000;
    stats.failures = {{"Documents/Accounting/2024/Quarterly reports/Q3 - final figures for the "
                       "board (reviewed).xlsx",
                       "in use"},
                      {"Documents/Outlook/archive.pst", "in use"},
                      {"Photos/2023/Summer/IMG_2041.JPG", "permission denied"},
                      {"Photos/2023/Summer/IMG_2042.JPG", "permission denied"}};
    app->store().record(job, stats.finish(), Outcome::partial);
    // This destination is neither created nor designated, which makes it the missing disk beside
    // the job that has one.
    add_job("job-ba9876543210", "Accounting", dir.path() / "Unplugged disk",
            {dir.path() / "Accounting"});
    StatusWindow window(*app);
    save(&window, "status_failures");
}

TEST_F(WindowScreenshots, StatusWhileAJobRuns) {
    const Job job = documents_job();
    auto gate = std::make_shared<StartGate>();
    // The gate must be in place before the thread starts, or the run could pass the point where it
    // is to be held.
    logging::add_sink(gate);
    std::thread run([&] { app->worker()._run_one(*app->config(), job, true); });
    // EXPECT rather than ASSERT: returning early would destroy a joinable std::thread, which
    // terminates the whole test program.
    EXPECT_TRUE(gate->wait_until_held());
    StatusWindow window(*app);
    save(&window, "status_running");
    // Release comes before join, since a run still held at the gate would never finish and join
    // would wait for ever.
    gate->release();
    run.join();
    logging::remove_sink(gate);
}

TEST_F(WindowScreenshots, StatusWithManyJobsScrolled) {
    documents_job();
    for (int i = 2; i <= 8; ++i) {
        // Adding 10 keeps the suffix at two digits: i = 2 gives job-ba9876543212 and i = 8 gives
        // job-ba9876543218, as long as the other identifiers. With Documents that makes eight
        // jobs.
        add_job("job-ba98765432" + std::to_string(10 + i), "Accounting " + std::to_string(i),
                dir.path() / "Unplugged disk", {dir.path() / "Accounting"});
    }
    StatusWindow window(*app);
    save(&window, "status_many_jobs_top");
    // The scroll range depends on the laid-out content, which the first save has settled.
    window.body()->verticalScrollBar()->setValue(window.body()->verticalScrollBar()->maximum());
    save(&window, "status_many_jobs_bottom");
}

TEST_F(WindowScreenshots, StatusWhileOneJobStopsAndAnotherWaits) {
    const Job job = documents_job();
    const Job photos = add_job("job-ba9876543210", "Photos", dir.path() / "Photo disk",
                               {dir.path() / "Photos"});
    EXPECT_TRUE(destination::designate(dir.path() / "Photo disk", photos.id, photos.name).ok());
    auto gate = std::make_shared<StartGate>();
    logging::add_sink(gate);
    std::thread run([&] { app->worker()._run_one(*app->config(), job, true); });
    EXPECT_TRUE(gate->wait_until_held());
    // Asked for while the first run is held at the gate, so Photos has to wait its turn.
    app->worker().run_now(photos.id);
    StatusWindow window(*app);
    save(&window, "status_waiting");
    // The run is still held when Stop is clicked, so it cannot end before the second picture is
    // taken.
    button_named(window.body(), "Stop")->click();
    save(&window, "status_stopping");
    gate->release();
    run.join();
    logging::remove_sink(gate);
}

TEST_F(WindowScreenshots, Settings) {
    documents_job();
    add_job("job-ba9876543210", "Accounting", {}, {dir.path() / "Accounting"});
    // QPointer does not own the window; it turns null if the window is deleted.
    QPointer<SettingsWindow> window = new SettingsWindow(*app);
    save(window, "settings");
    window->close();
}

TEST_F(WindowScreenshots, JobEditor) {
    const Job job = documents_job();
    QPointer<JobWindow> editor = new JobWindow(*app, job);
    editor->exclude_entry()->setText(QStringLiteral("*.iso, Downloads"));
    save(editor, "job_editor");
    editor->reject();

    QPointer<JobWindow> fresh = new JobWindow(*app);
    save(fresh, "job_editor_new");
    fresh->reject();
}

// A job backed up on three days: a report changed on each (twice on one), a file deleted since,
// and minutes changed twice in a day beside a file whose own name is the second one's name.
TEST_F(WindowScreenshots, RestoreAFileWithItsVersions) {
    const auto source = dir.path() / "Documents";
    const auto dest = dir.path() / "Backup disk";
    const Job job = add_job("job-0123456789ab", "Documents", dest, {source});
    ASSERT_TRUE(destination::designate(dest, job.id, job.name).ok());
    const auto reports = source / "Accounting" / "Quarterly reports";
    // Each file written at noon of the day it belongs to, so that the list shows real times.
    const auto write = [&](const std::string& name, const std::string& content, const std::string& day, int minute) {
        // Written first, dated afterwards, because writing sets the modification time to the
        // present.
        testkit::write_file(reports / name, content);
        std::tm noon{};
        // Takes YYYY-MM-DD apart by position: "2026-11-27" with minute 10 gives tm_year 126,
        // tm_mon 10 and tm_mday 27, that is 12:10 local time.
        noon.tm_year = std::stoi(day.substr(0, 4)) - 1900;
        noon.tm_mon = std::stoi(day.substr(5, 2)) - 1;
        noon.tm_mday = std::stoi(day.substr(8, 2));
        noon.tm_hour = 12;
        noon.tm_min = minute;
        // Lets mktime work out whether daylight saving time applies; a fixed 0 would shift summer
        // dates by an hour.
        noon.tm_isdst = -1;
        const auto when = std::chrono::system_clock::from_time_t(std::mktime(&noon));
        std::filesystem::last_write_time(reports / name, std::filesystem::file_time_type::clock::from_sys(when));
    };
    const auto back_up = [&](const std::string& day) {
        // ASSERT returns from this lambda only, so the test goes on after a failed backup.
        ASSERT_TRUE(backup_engine::run(job, {}, {}, day).second.ok());
    };
    const std::string q3 = "Q3 - final figures for the board.xlsx";
    write("Q2 - figures.xlsx", "q2", "2026-11-20", 5);
    write(q3, std::string(48'000, 'a'), "2026-11-27", 10);
    write("Draft notes.docx", "draft", "2026-11-26", 0);
    write("minutes.docx", "minutes", "2026-11-27", 30);
    write("minutes (2).docx", "other minutes", "2026-11-27", 45);
    back_up("2026-11-28");
    write(q3, std::string(51'200, 'b'), "2026-11-30", 15);
    write("minutes.docx", "minutes, amended", "2026-12-01", 20);
    back_up("2026-12-01");
    write(q3, std::string(52'900, 'c'), "2026-12-01", 40);
    write("minutes.docx", "minutes, amended twice", "2026-12-01", 50);
    // A second run under the same day: "minutes" and then "minutes, amended" are both replaced on
    // 2026-12-01, so two earlier versions share one date.
    back_up("2026-12-01");
    // Removed after three runs have seen it, so the last run finds it gone from the source.
    std::filesystem::remove(reports / "Draft notes.docx");
    write(q3, std::string(54'100, 'd'), "2026-12-03", 25);
    back_up("2026-12-03");

    QPointer<RestoreWindow> window = new RestoreWindow(*app, job);
    ASSERT_TRUE(wait_for_restore_work(*window));
    for (const char* folder : {"Documents", "Accounting", "Quarterly reports"}) {
        const auto found = window->entry_list()->findItems(QString::fromUtf8(folder), Qt::MatchExactly);
        ASSERT_EQ(found.size(), 1) << folder;
        // Opening a folder replaces the list in the background, so the wait must finish before the
        // next name is looked up.
        window->_open_entry(window->entry_list()->row(found[0]));
        ASSERT_TRUE(wait_for_restore_work(*window));
    }
    const auto picked =
        window->entry_list()->findItems(QStringLiteral("Q3 - final figures for the board.xlsx"), Qt::MatchExactly);
    ASSERT_EQ(picked.size(), 1);
    window->entry_list()->setCurrentItem(picked[0]);
    save(window, "restore_versions");

    // A version restored over a file that was changed since: the changed file is kept aside.
    window->version_list()->setCurrentItem(window->version_list()->topLevelItem(2));
    // The answer to the folder dialog is queued before the restore asks for it. The chosen folder
    // already holds the 54,100-byte report, so the restored version meets an existing file.
    dialogs::testing::push_folder(qt(reports));
    window->_restore_to_chosen();
    save(window, "restore_done");

    // The exact match leaves out "minutes (2).docx", so one entry is expected.
    const auto ambiguous = window->entry_list()->findItems(QStringLiteral("minutes.docx"), Qt::MatchExactly);
    ASSERT_EQ(ambiguous.size(), 1);
    window->entry_list()->setCurrentItem(ambiguous[0]);
    save(window, "restore_ambiguous");
    window->close();
}

TEST_F(WindowScreenshots, RestoreWithoutTheBackupDisk) {
    const Job job = add_job("job-ba9876543210", "Accounting", dir.path() / "Unplugged disk",
                            {dir.path() / "Accounting"});
    QPointer<RestoreWindow> window = new RestoreWindow(*app, job);
    save(window, "restore_not_connected");
    window->close();
}

}  // namespace
