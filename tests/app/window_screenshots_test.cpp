// Renders every window in the states a user meets most and keeps the pictures as test
// artefacts (PNG), so that a person can look at them: $STRANDKEEP_E2E_ARTIFACTS when set,
// otherwise e2e-artifacts in the build folder.
#include <cstdlib>
#include <thread>

#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>

#include "app/job_window.h"
#include "app/settings_window.h"
#include "app/status_window.h"
#include "app/window_test_support.h"
#include "base/logging.h"
#include "core/destination.h"

using namespace strandkeep;
using namespace strandkeep::window_test;

namespace {

// The windows see this fixed time, so ages such as "two hours ago" come out the same in each run.
constexpr double NOW = 1'750'000'000.0;

std::filesystem::path artefact_dir() {
    // A variable that is set but empty counts as not set; it would otherwise give an empty path.
    if (const char* dir = std::getenv("STRANDKEEP_E2E_ARTIFACTS"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    return testkit::bin_dir().parent_path() / "e2e-artifacts";
}

class WindowScreenshots : public WindowTest {
  protected:
    void SetUp() override {
        // The base class goes first: it creates the application, the program folder and the
        // controller. Its TearDown also takes the fixed clock off again.
        WindowTest::SetUp();
        clock::set_source_for_tests([] { return NOW; });
        // The windows look for their images beside the program.
        std::filesystem::create_directories(dir.path() / "program" / "assets");
        for (const char* name : {"logo.png", "logo_dark.png", "icon.ico"}) {
            std::filesystem::copy_file(testkit::source_dir() / "assets" / name,
                                       dir.path() / "program" / "assets" / name);
        }
        std::filesystem::create_directories(artefact_dir());
    }

    // Saves the window as <name>.png and checks that it drew something of its own size.
    void save(QWidget* window, const std::string& name) {
        // The cast gives null for other windows, which have no destination checks to wait for.
        // Without the wait, the picture could show a check that is still unanswered.
        if (auto* status = qobject_cast<StatusWindow*>(window)) {
            EXPECT_TRUE(wait_for_destination_checks(*status));
        }
        settle();
        const QPixmap picture = window->grab();
        const auto path = artefact_dir() / (name + ".png");
        ASSERT_TRUE(picture.save(qt(path), "PNG")) << path;
        // A pixmap is measured in device pixels and a window in logical ones, so the two are equal
        // at a display scale of 1.
        EXPECT_EQ(picture.size(), window->size());
        std::cout << "screenshot: " << path_text::to_text(path) << "\n";
    }

    Job documents_job() {
        const auto source = dir.path() / "Documents";
        testkit::write_file(source / "report.docx", "r");
        const auto dest = dir.path() / "Backup disk";
        const Job job =
            add_job("job-0123456789ab", "Documents", dest, {source, dir.path() / "Photos"});
        // Marks the folder as this job's destination, which the tests leave out for the disks that
        // are meant to be missing.
        EXPECT_TRUE(destination::designate(dest, job.id, job.name).ok());
        return job;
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
    // The result is written straight into the history, without a real run, and before the window
    // is built.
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
    stats.failed = 4;
    stats.bytes_copied = 52'000'000;
    // Four entries, to agree with the failed count of 4 above.
    stats.failures = {{"Documents/Accounting/2024/Quarterly reports/Q3 - final figures for the "
                       "board (reviewed).xlsx",
                       "in use"},
                      {"Documents/Outlook/archive.pst", "in use"},
                      {"Photos/2023/Summer/IMG_2041.JPG", "permission denied"},
                      {"Photos/2023/Summer/IMG_2042.JPG", "permission denied"}};
    app->store().record(job, stats.finish(), Outcome::partial);
    add_job("job-ba9876543210", "Accounting", dir.path() / "Unplugged disk",
            {dir.path() / "Accounting"});
    StatusWindow window(*app);
    save(&window, "status_failures");
}

TEST_F(WindowScreenshots, StatusWhileAJobRuns) {
    const Job job = documents_job();
    auto gate = std::make_shared<StartGate>();
    // Added before the thread starts, or the line that the gate waits for could go by unseen.
    logging::add_sink(gate);
    std::thread run([&] { app->worker()._run_one(*app->config(), job, true); });
    // EXPECT and not ASSERT: leaving the test here would destroy a thread that was not joined,
    // which ends the whole program.
    EXPECT_TRUE(gate->wait_until_held());
    StatusWindow window(*app);
    save(&window, "status_running");
    // Released before the join, which would otherwise last until the gate's own limit runs out.
    // The sink stays in place until the run is over.
    gate->release();
    run.join();
    logging::remove_sink(gate);
}

TEST_F(WindowScreenshots, StatusWithManyJobsScrolled) {
    documents_job();
    for (int i = 2; i <= 8; ++i) {
        // 10 + i has two digits for each i from 2 to 8, so the ids are distinct and equally long:
        // i = 2 gives job-ba9876543212.
        add_job("job-ba98765432" + std::to_string(10 + i), "Accounting " + std::to_string(i),
                dir.path() / "Unplugged disk", {dir.path() / "Accounting"});
    }
    StatusWindow window(*app);
    save(&window, "status_many_jobs_top");
    // The first save has already settled and drawn the window, so the scroll range is known by
    // now.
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
    // Asked for while the gate holds the first job, so this one is still waiting in both pictures.
    app->worker().run_now(photos.id);
    StatusWindow window(*app);
    save(&window, "status_waiting");
    // The held run cannot act on the stop before the gate opens, which keeps the window in the
    // stopping state for the second picture.
    button_named(window.body(), "Stop")->click();
    save(&window, "status_stopping");
    gate->release();
    run.join();
    logging::remove_sink(gate);
}

TEST_F(WindowScreenshots, Settings) {
    documents_job();
    // The empty path becomes an empty destination, so the picture includes a job that has none
    // yet.
    add_job("job-ba9876543210", "Accounting", {}, {dir.path() / "Accounting"});
    QPointer<SettingsWindow> window = new SettingsWindow(*app);
    save(window, "settings");
    // The window was given the controller, so it is closed before TearDown destroys that. The
    // QPointer turns null if the window deletes itself.
    window->close();
}

TEST_F(WindowScreenshots, JobEditor) {
    const Job job = documents_job();
    QPointer<JobWindow> editor = new JobWindow(*app, job);
    editor->exclude_entry()->setText(QStringLiteral("*.iso, Downloads"));
    save(editor, "job_editor");
    // Leaves the editor by the cancel path, so the exclusions typed above are there for the
    // picture.
    editor->reject();

    QPointer<JobWindow> fresh = new JobWindow(*app);
    save(fresh, "job_editor_new");
    fresh->reject();
}

}  // namespace
