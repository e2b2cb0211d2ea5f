#include "app/backup_app.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include "app/destination_watch.h"
#include "app/dialogs.h"
#include "app/settings_window.h"
#include "app/status_window.h"
#include "app/tray_app.h"
#include "app/tray_status_view.h"
#include "base/clock.h"
#include "base/path_text.h"
#include "core/backup_engine_testing.h"
#include "core/destination.h"
#include "settings/admin_auth.h"
#include "settings/autostart.h"
#include "support/test_support.h"
#include "update/version.h"

namespace strandkeep {
namespace {

namespace fs = std::filesystem;
using dialogs::Kind;
using dialogs::testing::Shown;

// PBKDF2-HMAC-SHA-256 of "passwd" with the salt "salt" and one round: a fast stored lock.
constexpr const char* STORED =
    "pbkdf2_sha256$1$73616c74$55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc";

void ensure_application() {
    if (!QApplication::instance()) {
        static int argc = 1;
        static char name[] = "backup_app_test";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);  // lives until the process ends
    }
}

template <typename Predicate>
bool pump_until(Predicate done, int milliseconds = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < milliseconds) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return done();
}

Job make_job(const std::string& id, const std::string& name, int retention_days = 90) {
    Job job;
    job.id = id;
    job.name = name;
    job.retention_days = retention_days;
    return job;
}

// Seconds since the epoch of today's local time hour:minute.
double local_today(int hour, int minute) {
    std::tm tm = clock::local_time(static_cast<double>(std::time(nullptr)));
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return static_cast<double>(std::mktime(&tm));
}

#ifdef _WIN32
// The per-user Run value, read and written as the installer would.
constexpr const wchar_t* RUN_KEY_W = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* RUN_VALUE_W = L"QuorvexStrandkeep";

std::optional<std::wstring> read_run_value() {
    DWORD size = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, RUN_KEY_W, RUN_VALUE_W, RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::wstring data(size / sizeof(wchar_t), L'\0');
    RegGetValueW(HKEY_CURRENT_USER, RUN_KEY_W, RUN_VALUE_W, RRF_RT_REG_SZ, nullptr, data.data(), &size);
    data.resize(wcsnlen(data.c_str(), data.size()));
    return data;
}

void write_run_value(const std::optional<std::wstring>& data) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY_W, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        ADD_FAILURE() << "Could not open the Run key";
        return;
    }
    if (data) {
        RegSetValueExW(key, RUN_VALUE_W, 0, REG_SZ, reinterpret_cast<const BYTE*>(data->c_str()),
                       static_cast<DWORD>((data->size() + 1) * sizeof(wchar_t)));
    } else {
        RegDeleteValueW(key, RUN_VALUE_W);
    }
    RegCloseKey(key);
}
#endif

// Each test gets its own program folder (settings, history, log) and its own start-with-the-system
// registration (an XDG config folder on Linux; on Windows the Run value is cleared and put back
// afterwards), and every message box is answered by the dialogs script.
class BackupAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensure_application();
        config_manager::set_base_dir_for_tests(base_.path());
#ifdef _WIN32
        saved_run_value_ = read_run_value();
        write_run_value(std::nullopt);
#else
        const char* previous = std::getenv("XDG_CONFIG_HOME");
        saved_xdg_ = previous ? std::optional<std::string>(previous) : std::nullopt;
        setenv("XDG_CONFIG_HOME", path_text::to_text(xdg_.path()).c_str(), 1);
#endif
        app_ = std::make_unique<BackupApp>();
    }

    void TearDown() override {
        app_.reset();
        QCoreApplication::processEvents();
        clock::set_source_for_tests({});
#ifdef _WIN32
        write_run_value(saved_run_value_);
#else
        if (saved_xdg_) {
            setenv("XDG_CONFIG_HOME", saved_xdg_->c_str(), 1);
        } else {
            unsetenv("XDG_CONFIG_HOME");
        }
#endif
    }

    // Saves a document built from the defaults by `change`.
    void save(const std::function<void(Config&)>& change) {
        Config config = *app_->config();
        change(config);
        app_->save_config(config);
    }

    std::vector<std::string> job_ids() const {
        std::vector<std::string> ids;
        for (const Job& job : app_->config()->jobs) {
            ids.push_back(job.id);
        }
        return ids;
    }

#ifdef _WIN32
    bool registered() const { return read_run_value().has_value(); }
    void register_by_hand() { write_run_value(L"\"C:\\Program Files\\Quorvex Strandkeep\\strandkeep.exe\""); }
#else
    fs::path desktop_file() const { return xdg_ / "autostart" / autostart::DESKTOP_FILE; }
    bool registered() const { return fs::exists(desktop_file()); }
    void register_by_hand() { testkit::write_file(desktop_file(), "[Desktop Entry]\n"); }
#endif

    testkit::TempDir base_;
#ifdef _WIN32
    std::optional<std::wstring> saved_run_value_;
#else
    testkit::TempDir xdg_;
    std::optional<std::string> saved_xdg_;
#endif
    dialogs::testing::Script script_;
    testkit::LogCapture log_;
    std::unique_ptr<BackupApp> app_;
};

// ---- Settings and jobs ----

TEST_F(BackupAppTest, SavedJobGoesToTheEndAndTheFileFollows) {
    save([](Config& c) { c.jobs = {make_job("job-aaaaaaaaaaaa", "A"), make_job("job-bbbbbbbbbbbb", "B")}; });

    Job edited = app_->config()->jobs.front();
    edited.name = "A edited";
    app_->save_job(edited);
    EXPECT_EQ(job_ids(), (std::vector<std::string>{"job-bbbbbbbbbbbb", "job-aaaaaaaaaaaa"}));
    EXPECT_EQ(app_->config()->jobs.back().name, "A edited");

    app_->save_job(make_job("job-cccccccccccc", "C"));  // a new job goes last as well
    EXPECT_EQ(job_ids().back(), "job-cccccccccccc");
    EXPECT_EQ(config_manager::load_config().jobs, app_->config()->jobs);
}

// A settings file that exists but cannot be read may hold good jobs: the user is told what
// happened, and nothing this session saves goes over it.
TEST_F(BackupAppTest, UnreadableSettingsFileIsReportedAndNeverSavedOver) {
    app_.reset();
    const fs::path path = config_manager::CONFIG_PATH();
    fs::remove(path);
    fs::create_directory(path);  // cannot be read as a file on any system
    testkit::write_file(path / "inside", "kept");
    const std::string reason = config_manager::load_config_checked().unreadable;
    ASSERT_FALSE(reason.empty());

    app_ = std::make_unique<BackupApp>();
    EXPECT_EQ(dialogs::testing::shown(),
              (std::vector<Shown>{
                  {Kind::error, QString::fromStdString(fmt::format(backup_app::SETTINGS_UNREADABLE_TEXT, reason))}}));
    EXPECT_EQ(*app_->config(), config_manager::DEFAULT_CONFIG());

    EXPECT_THROW(save([](Config& c) { c.schedule_minute = 30; }), std::exception);
    EXPECT_THROW(app_->save_job(make_job("job-aaaaaaaaaaaa", "A")), std::exception);
    EXPECT_THROW(app_->delete_job("job-aaaaaaaaaaaa"), std::exception);
    EXPECT_EQ(*app_->config(), config_manager::DEFAULT_CONFIG());
    EXPECT_EQ(testkit::read_file(path / "inside"), "kept");
    EXPECT_FALSE(fs::exists(base_ / "config.json.broken"));
    EXPECT_FALSE(fs::exists(base_ / "config.json.tmp"));
}

TEST_F(BackupAppTest, DeletingAnUnknownJobStillSaves) {
    save([](Config& c) { c.jobs = {make_job("job-aaaaaaaaaaaa", "A")}; });
    fs::remove(config_manager::CONFIG_PATH());

    app_->delete_job("job-000000000000");
    EXPECT_TRUE(fs::exists(config_manager::CONFIG_PATH()));
    EXPECT_EQ(job_ids(), (std::vector<std::string>{"job-aaaaaaaaaaaa"}));
    int saved = 0;
    for (const auto& line : log_.lines()) {
        saved += line == "INFO tray_app: Settings saved." ? 1 : 0;
    }
    EXPECT_EQ(saved, 2);

    app_->delete_job("job-aaaaaaaaaaaa");
    EXPECT_TRUE(app_->config()->jobs.empty());
}

// The settings that a failed save leaves on disk are the ones the program goes on using: no new
// job runs, no new password locks, no deleted job disappears until the next start.
TEST_F(BackupAppTest, ASaveThatFailsChangesNothingInTheRunningProgram) {
    save([](Config& c) {
        c.jobs = {make_job("job-aaaaaaaaaaaa", "A")};
        c.autostart_enabled = false;
    });
    const Config before = *app_->config();
    fs::path temp = config_manager::CONFIG_PATH();
    temp += ".tmp";
    fs::create_directory(temp);  // the next write of the settings file fails on every system

    EXPECT_THROW(app_->save_job(make_job("job-bbbbbbbbbbbb", "B")), std::exception);
    EXPECT_THROW(app_->delete_job("job-aaaaaaaaaaaa"), std::exception);
    EXPECT_THROW(save([](Config& c) {
                     c.admin_password = STORED;
                     c.autostart_enabled = true;
                 }),
                 std::exception);
    EXPECT_EQ(*app_->config(), before);
    EXPECT_EQ(config_manager::load_config(), before);
    EXPECT_FALSE(registered());  // start-with-the-system follows only what was saved
    EXPECT_TRUE(dialogs::testing::shown().empty());
}

TEST_F(BackupAppTest, SettingsAreSanitizedAndReplacedWhole) {
    const auto before = app_->config();
    save([](Config& c) { c.schedule_hour = 99; });
    EXPECT_EQ(before->schedule_hour, 12);  // a reader's document never changes under it
    Config unsanitized;
    unsanitized.schedule_hour = 99;
    EXPECT_EQ(app_->config()->schedule_hour, config_manager::sanitize(unsanitized).schedule_hour);
}

TEST_F(BackupAppTest, ChangedStartWithTheSystemIsAppliedAndItsFailureWarns) {
    // Unchanged: the registration is left alone, even though it is missing.
    save([](Config& c) { c.autostart_enabled = true; });
    EXPECT_FALSE(registered());

    // Turned off, then on: applied each time.
    register_by_hand();
    save([](Config& c) { c.autostart_enabled = false; });
    EXPECT_FALSE(registered());
    save([](Config& c) { c.autostart_enabled = true; });
    EXPECT_TRUE(registered());
    EXPECT_TRUE(dialogs::testing::shown().empty());

#ifdef _WIN32
    GTEST_SKIP() << "The failing registration is not tested under Wine: Wine's registry enforces no "
                    "access rights, so nothing lets writing the Run value fail.";
#else
    // Turned on where the autostart folder cannot be made: everything else saved, one warning.
    save([](Config& c) { c.autostart_enabled = false; });
    fs::remove_all(xdg_ / "autostart");
    testkit::write_file(xdg_ / "autostart", "a file where the folder should be");
    save([](Config& c) {
        c.autostart_enabled = true;
        c.schedule_minute = 30;
    });
    EXPECT_EQ(config_manager::load_config().schedule_minute, 30);
    EXPECT_EQ(dialogs::testing::shown(),
              (std::vector<Shown>{{Kind::warning, QString::fromUtf8(backup_app::AUTOSTART_FAILED_TEXT)}}));
#endif
}

TEST_F(BackupAppTest, NextRunText) {
    save([](Config& c) {
        c.schedule_hour = 7;
        c.schedule_minute = 5;
    });
    EXPECT_EQ(app_->next_run_text(), "Next automatic backup at 07:05.");
    save([](Config& c) { c.schedule_enabled = false; });
    EXPECT_EQ(app_->next_run_text(), "Automatic backup is off.");
}

// ---- Worker events ----

TEST_F(BackupAppTest, FirstRemovalOfOldVersionsIsToldOnceWithTheJobsSetting) {
    PruneResult prune;
    prune.removed_days = {{"2020-01-01", 3, 3000}};
    prune.freed_bytes = 3000;
    prune.first_ever = false;
    ArchivePruned pruned{make_job("job-aaaaaaaaaaaa", "A", 30), prune};

    app_->_on_worker_event(pruned);
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialogs::testing::shown().empty());

    pruned.prune.first_ever = true;
    std::thread worker_thread([&] { app_->_on_worker_event(pruned); });
    worker_thread.join();
    ASSERT_TRUE(pump_until([] { return !dialogs::testing::shown().empty(); }));
    const QString expected = QStringLiteral(
        "Old versions older than 30 days were removed from the backup for the first time.\n\n%1\n\n"
        "You can change how long they are kept in Settings.").arg(QString::fromStdString(prune.summary()));
    EXPECT_EQ(dialogs::testing::shown(), (std::vector<Shown>{{Kind::information, expected}}));
}

TEST_F(BackupAppTest, AHistoryThatIsNotADatabaseIsStartedAfreshAndToldOnce) {
    app_.reset();
    EXPECT_TRUE(dialogs::testing::shown().empty());
    testkit::write_file(base_ / "history.db", std::string(4096, 'x'));
    app_ = std::make_unique<BackupApp>();
    const fs::path kept = base_ / "history.db.broken";
    const QString expected = QStringLiteral(
        "The run history could not be read, so it was started afresh.\n\nYour backups are not "
        "affected. The unreadable history file was kept as %1.").arg(QString::fromStdString(path_text::to_text(kept)));
    EXPECT_EQ(dialogs::testing::shown(), (std::vector<Shown>{{Kind::warning, expected}}));
    EXPECT_EQ(testkit::read_file(kept), std::string(4096, 'x'));

    app_.reset();
    app_ = std::make_unique<BackupApp>();  // the new history opens without a word
    EXPECT_EQ(dialogs::testing::shown().size(), 1u);
}

TEST_F(BackupAppTest, AHistoryThatCannotBeOpenedIsToldAndNotMoved) {
    app_.reset();
    const fs::path history = base_ / "history.db";
    fs::remove(history);
    fs::create_directory(history);  // cannot be opened, and is no damaged database either
    EXPECT_THROW(BackupApp(), std::runtime_error);
    const auto shown = dialogs::testing::shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, Kind::error);
    EXPECT_TRUE(shown[0].text.contains(QString::fromStdString(path_text::to_text(history))));
    EXPECT_TRUE(fs::is_directory(history));
    EXPECT_FALSE(fs::exists(base_ / "history.db.broken"));
}

TEST_F(BackupAppTest, EventsStillQueuedWhenTheControllerGoesAreDropped) {
    ArchivePruned pruned;
    pruned.prune.first_ever = true;
    app_->show_status();
    app_->_on_worker_event(pruned);
    app_->_on_worker_event(RunProgress{});
    app_.reset();
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialogs::testing::shown().empty());
}

// ---- Tray state and balloons ----

// A job whose destination is on a disk that is not plugged in.
Job unplugged_job(const fs::path& base, const std::string& id, const std::string& name) {
    Job job = make_job(id, name);
    job.destination = path_text::to_text(base / "unplugged-disk" / "backup");
    return job;
}

TEST_F(BackupAppTest, AScheduledRunThatIsRefusedTurnsTheTrayToAttentionAndCallsForABalloon) {
    std::vector<tray_status::Notice> balloons;
    app_->tray_status()._set_notice_sink([&](const tray_status::Notice& notice) { balloons.push_back(notice); });
    const Job job = unplugged_job(base_.path(), "job-aaaaaaaaaaaa", "Documents");
    save([&](Config& c) { c.jobs = {job}; });
    // Unplugged, but it has not been long: the tooltip tells (once the disk has been looked at,
    // off the GUI thread), the icon does not call.
    ASSERT_TRUE(pump_until([&] { return !app_->destination_watch().checking(); }));
    EXPECT_EQ(app_->tray_status().state().icon, tray_status::Icon::idle);
    EXPECT_NE(app_->tray_status().state().tooltip.find("Documents: the backup disk is not connected"),
              std::string::npos);

    // Refused when the user asked for it: the icon calls, but the status window has told already.
    app_->worker()._run_one(*app_->config(), job, true);
    ASSERT_TRUE(pump_until([&] { return app_->tray_status().state().icon == tray_status::Icon::attention; }));
    EXPECT_TRUE(balloons.empty());

    // Refused on the schedule: nobody saw it, so a balloon says it.
    std::thread worker_thread([&] { app_->worker()._run_one(*app_->config(), job, false); });
    worker_thread.join();
    ASSERT_TRUE(pump_until([&] { return !balloons.empty(); }));
    EXPECT_EQ(balloons.size(), 1u);
    EXPECT_EQ(balloons[0].title, "Documents was not backed up");
    EXPECT_EQ(balloons[0].text.rfind("The backup disk is not connected.\n", 0), 0u) << balloons[0].text;
    EXPECT_EQ(app_->tray_status().state().icon, tray_status::Icon::attention);

    // With the schedule off nothing is expected to happen, so nothing calls.
    save([](Config& c) { c.schedule_enabled = false; });
    EXPECT_EQ(app_->tray_status().state().icon, tray_status::Icon::idle);
}

TEST_F(BackupAppTest, AJobWithoutABackupForThreeDaysCallsOnceCountingFromTheStartOrFromWhenItCame) {
    std::vector<tray_status::Notice> balloons;
    app_->tray_status()._set_notice_sink([&](const tray_status::Notice& notice) { balloons.push_back(notice); });
    const double start = clock::now();
    double now = start;
    clock::set_source_for_tests([&] { return now; });
    save([&](Config& c) { c.jobs = {unplugged_job(base_.path(), "job-aaaaaaaaaaaa", "Documents")}; });

    now = start + 2 * 86400.0;  // a job saved later waits from then
    save([&](Config& c) { c.jobs.push_back(unplugged_job(base_.path(), "job-bbbbbbbbbbbb", "Photos")); });
    now = start + 3 * 86400.0 + 60;
    app_->tray_status().refresh();  // what the timer does every few minutes
    EXPECT_EQ(app_->tray_status().state().icon, tray_status::Icon::attention);
    ASSERT_EQ(balloons.size(), 1u);
    EXPECT_EQ(balloons[0].title, "Documents has not been backed up yet");

    now += 3600.0;
    app_->tray_status().refresh();
    EXPECT_EQ(balloons.size(), 1u);  // once a day at most
}

// ---- Tray menu, settings, quit ----

TEST_F(BackupAppTest, MenuHasItsItemsInOrderWithStatusAsDefault) {
    auto menu = app_->_build_menu();
    QStringList labels;
    for (QAction* action : menu->actions()) {
        labels << (action->isSeparator() ? QString() : action->text());
    }
    EXPECT_EQ(labels, (QStringList{"Status", "Back up now", "Settings", "Open log folder",
                                   "Check for updates", "", "Quit"}));
    ASSERT_NE(menu->defaultAction(), nullptr);
    EXPECT_EQ(menu->defaultAction()->text(), "Status");

    menu->actions().front()->trigger();
    ASSERT_NE(app_->status_window(), nullptr);
    EXPECT_TRUE(app_->status_window()->isVisible());
}

TEST_F(BackupAppTest, BackUpNowWithoutJobsOpensTheSettingsBehindThePassword) {
    auto menu = app_->_build_menu();
    QAction* backup = menu->actions().at(1);

    save([](Config& c) { c.admin_password = STORED; });
    // Cancel the password dialog as soon as it shows.
    QTimer::singleShot(0, [] {
        pump_until([] { return QApplication::activeModalWidget() != nullptr; }, 3000);
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            dialog->reject();
        }
    });
    backup->trigger();
    EXPECT_EQ(app_->settings_window(), nullptr);

    save([](Config& c) { c.admin_password.clear(); });
    backup->trigger();
    ASSERT_NE(app_->settings_window(), nullptr);
    SettingsWindow* first = app_->settings_window();
    app_->open_settings();  // only one settings window at a time
    EXPECT_EQ(app_->settings_window(), first);
}

TEST_F(BackupAppTest, QuitTwiceIsHarmless) {
    app_->worker().start();
    app_->_quit();
    app_->_quit();
    EXPECT_FALSE(app_->worker().is_running());
    EXPECT_FALSE(app_->store().last_run("job-aaaaaaaaaaaa").has_value());  // closed store answers nothing
    int quitting = 0;
    for (const auto& line : log_.lines()) {
        quitting += line == "INFO tray_app: Quitting." ? 1 : 0;
    }
    EXPECT_EQ(quitting, 2);
}

// A copy held in its final rename (the engine's failure point) until the test lets it go, so
// that a run is in progress for as long as a test needs. The hold gives up by itself after a
// while, so that a failing test ends.
struct HeldCopy {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool released = false;

    void release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
    bool is_holding() {
        std::lock_guard lock(mutex);
        return holding;
    }
};

std::shared_ptr<HeldCopy> hold_copy_of(const std::string& temp_name) {
    auto held = std::make_shared<HeldCopy>();
    backup_engine::detail::failure_points().rename_error = [held, temp_name](const fs::path& from, const fs::path&) {
        if (from.filename() == temp_name) {
            std::unique_lock lock(held->mutex);
            held->holding = true;
            held->changed.notify_all();
            held->changed.wait_for(lock, std::chrono::seconds(40), [&] { return held->released; });
        }
        return 0;
    };
    return held;
}

int count_lines(const testkit::LogCapture& log, const std::string& wanted) {
    int count = 0;
    for (const auto& line : log.lines()) {
        count += line == wanted ? 1 : 0;
    }
    return count;
}

// Quit while a backup is in the middle of a file: the GUI thread does not wait for it (a task
// queued behind the Quit runs while the backup still holds), the loop ends once the run has
// stopped and been recorded, and the steps after the loop do not wait again.
TEST_F(BackupAppTest, QuitDuringABackupKeepsTheLoopAnsweringAndWaitsOnce) {
    const backup_engine::detail::FailurePointsReset reset_failure_points;
    testkit::write_file(base_ / "src" / "a.txt", "a");
    testkit::write_file(base_ / "src" / "b.txt", "b");
    Job job = make_job("job-aaaaaaaaaaaa", "A");
    job.destination = path_text::to_text(base_ / "dest");
    job.sources = {JobSource{path_text::to_text(base_ / "src"), "Docs"}};
    ASSERT_TRUE(destination::designate(base_ / "dest", job.id, job.name).ok());
    save([&](Config& c) {
        c.jobs = {job};
        c.schedule_enabled = false;
        c.catch_up_delay_minutes = 0;
    });
    const auto held = hold_copy_of("a.txt.sktmp");
    app_->worker().start();
    app_->run_now(job);
    ASSERT_TRUE(pump_until([&] { return held->is_holding(); }, 30000));

    bool busy_when_quit_returned = false;
    bool queued_task_ran_while_busy = false;
    QTimer::singleShot(0, app_->root(), [&] {
        app_->_quit();
        busy_when_quit_returned = app_->worker().is_busy();
        QTimer::singleShot(0, app_->root(), [&] {
            queued_task_ran_while_busy = app_->worker().is_busy();
            held->release();
        });
    });
    QTimer limit;  // a loop that never ends would hang the suite
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::quit(); });
    limit.start(60000);
    QApplication::exec();
    limit.stop();
    held->release();
    EXPECT_TRUE(app_->worker().has_stopped());
    app_->_quit();  // as run() does once the loop has returned
    const fs::path history = app_->store().path();
    app_.reset();

    EXPECT_TRUE(busy_when_quit_returned);
    EXPECT_TRUE(queued_task_ran_while_busy);
    // The run ended before the store was closed: recorded, as stopped after its first file.
    JobStore reopened(history);
    const auto row = reopened.last_run(job.id);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->outcome, "stopped");
    EXPECT_EQ(row->new_files, 1);
    EXPECT_EQ(count_lines(log_, "INFO tray_app: Quitting."), 2);
    EXPECT_EQ(count_lines(log_, "INFO tray_app: Waiting up to 10 s for the backup in progress to stop."), 1);
}

// A run that does not stop within the quit wait: the loop ends at the deadline all the same,
// and the step after the loop finds the deadline passed and does not start a wait of its own.
TEST_F(BackupAppTest, QuitEndsTheLoopAtTheDeadlineWhenTheRunDoesNotStop) {
    const backup_engine::detail::FailurePointsReset reset_failure_points;
    testkit::write_file(base_ / "src" / "a.txt", "a");
    Job job = make_job("job-aaaaaaaaaaaa", "A");
    job.destination = path_text::to_text(base_ / "dest");
    job.sources = {JobSource{path_text::to_text(base_ / "src"), "Docs"}};
    ASSERT_TRUE(destination::designate(base_ / "dest", job.id, job.name).ok());
    save([&](Config& c) {
        c.jobs = {job};
        c.schedule_enabled = false;
        c.catch_up_delay_minutes = 0;
    });
    const auto held = hold_copy_of("a.txt.sktmp");
    app_->_set_quit_wait(0.2);
    app_->worker().start();
    app_->run_now(job);
    ASSERT_TRUE(pump_until([&] { return held->is_holding(); }, 30000));

    QTimer::singleShot(0, app_->root(), [&] { app_->_quit(); });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::quit(); });
    limit.start(60000);
    QApplication::exec();
    limit.stop();
    const bool busy_when_the_loop_ended = app_->worker().is_busy();
    app_->_quit();  // as run() does once the loop has returned
    const bool busy_after_the_last_step = app_->worker().is_busy();
    held->release();
    EXPECT_TRUE(pump_until([&] { return app_->worker().has_stopped(); }, 30000));

    EXPECT_TRUE(busy_when_the_loop_ended);
    EXPECT_TRUE(busy_after_the_last_step);
    EXPECT_EQ(count_lines(log_, "INFO tray_app: Waiting up to 0.2 s for the backup in progress to stop."), 1);
}

// Quit from the tray while windows are open: the status window only hides when it is closed,
// and that must not keep the settings window, or the program, alive. The toolkit visits the
// open windows in no fixed order, so each round starts a fresh controller with fresh windows.
TEST_F(BackupAppTest, QuitEndsTheProgramWhateverWindowsAreOpen) {
    constexpr int ENDED_BY_THE_LIMIT = 2;
    for (int round = 0; round < 8; ++round) {
        app_.reset();
        app_ = std::make_unique<BackupApp>();
        app_->worker().start();
        app_->show_status();
        app_->open_settings();
        ASSERT_NE(app_->settings_window(), nullptr);
        QTimer::singleShot(0, app_->root(), [&] { app_->_quit(); });
        QTimer limit;  // a loop that does not end would hang the suite
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(ENDED_BY_THE_LIMIT); });
        limit.start(20000);
        const int status = QApplication::exec();
        limit.stop();
        ASSERT_EQ(status, 0) << "Quit left the program running (round " << round << ")";
        app_->_quit();  // as run() does once the loop has returned
    }
}

TEST_F(BackupAppTest, WithoutATrayTheWarningIsLoggedAndNoIconExists) {
    app_->_build_tray();  // the offscreen platform has no notification area, the folder no image
    EXPECT_EQ(app_->tray(), nullptr);
    EXPECT_TRUE(log_.contains("WARNING tray_app: The tray icon is not available ("));
    EXPECT_TRUE(log_.contains("The window is still usable."));
    EXPECT_FALSE(log_.contains("the icon appears when one starts"));
}

// At login the panel may start after the program: the icon must already exist to dock then.
TEST_F(BackupAppTest, WithoutATrayYetTheIconIsCreatedWithItsMenuToDockLater) {
    fs::create_directories(base_ / "assets");
    fs::copy_file(testkit::source_dir() / "assets" / "logo.png", base_ / "assets" / "logo.png");
    app_->_build_tray();  // the offscreen platform has no notification area
    ASSERT_NE(app_->tray(), nullptr);
    EXPECT_TRUE(app_->tray()->isVisible());
    ASSERT_NE(app_->tray()->contextMenu(), nullptr);
    EXPECT_EQ(app_->tray()->contextMenu()->actions().size(), 7);
    EXPECT_EQ(count_lines(log_, "WARNING tray_app: The tray icon is not available (no notification area was found "
                                "on this desktop yet; the icon appears when one starts). The window is still usable."),
              1);
}

TEST_F(BackupAppTest, FolderThatIsNotThereOrCannotBeOpenedGetsAMessage) {
    app_->open_folder("");
    app_->open_folder(path_text::to_text(base_ / "missing"));
    testkit::write_file(base_ / "a-file", "x");
    app_->open_folder(path_text::to_text(base_ / "a-file"));
    const Shown unavailable{Kind::warning, QString::fromUtf8(backup_app::FOLDER_UNAVAILABLE_TEXT)};
    EXPECT_EQ(dialogs::testing::shown(), (std::vector<Shown>{unavailable, unavailable, unavailable}));

#ifdef _WIN32
    GTEST_SKIP() << "The shell's refusal is not tested under Wine: its ShellExecuteW opens every "
                    "existing folder, and opening one would start Wine's file manager on the display.";
#else
    // No program to open it with: the system's refusal is shown.
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", "");
    app_->open_log();
    qputenv("PATH", path);
    const auto shown = dialogs::testing::shown();
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown.back().kind, Kind::error);
    EXPECT_TRUE(shown.back().text.startsWith("Could not open the folder.\n")) << shown.back().text.toStdString();
#endif
}

// ---- Update policy ----

// An update client whose answers the test sets; it records what it was asked.
struct FakeUpdates {
    std::atomic<int> checks{0};
    std::atomic<int> downloads{0};
    std::atomic<int> exits{0};
    std::function<std::optional<updater::UpdateInfo>()> answer = [] {
        return updater::UpdateInfo{"9.0.0", "https://example.invalid/new", std::string(64, 'a'), "", "linux"};
    };
    std::function<void()> download_step = [] {};

    update_policy::Client client() {
        update_policy::Client c;
        c.check = [this](const std::string&) {
            ++checks;
            return answer();
        };
        c.download = [this](const updater::UpdateInfo&) {
            ++downloads;
            download_step();
            return fs::path("/nonexistent/new-version");
        };
        c.apply_and_restart = [](const fs::path&) { return true; };
        c.exit_soon = [this] { ++exits; };
        return c;
    }
};

class UpdatePolicyTest : public BackupAppTest {
protected:
    void SetUp() override {
        BackupAppTest::SetUp();
        app_->_set_update_client(fake_.client());
    }

    void wait_for_update_thread() {
        ASSERT_TRUE(pump_until([&] { return !app_->_update_running(); }));
        QCoreApplication::processEvents();  // boxes queued by the thread
    }

    void at_local(int hour, int minute) {
        const double t = local_today(hour, minute);
        clock::set_source_for_tests([t] { return t; });
    }

    FakeUpdates fake_;
};

TEST_F(UpdatePolicyTest, InstallWindowFollowsTheLocalHour) {
    save([](Config& c) {
        c.update_window_start = 22;
        c.update_window_end = 2;
    });
    const struct {
        int hour, minute;
        bool inside;
    } cases[] = {{1, 59, true}, {2, 0, false}, {21, 59, false}, {22, 0, true}, {0, 0, true}};
    for (const auto& c : cases) {
        at_local(c.hour, c.minute);
        EXPECT_EQ(app_->_in_update_window(), c.inside) << c.hour << ":" << c.minute;
    }
}

TEST_F(UpdatePolicyTest, AutomaticCheckInstallsOnlyInsideTheWindowAndWhenAllowed) {
    save([](Config& c) {
        c.update_window_start = 3;
        c.update_window_end = 5;
    });
    at_local(5, 0);
    app_->_update_worker(false);
    EXPECT_EQ(fake_.downloads, 0);
    EXPECT_TRUE(log_.contains("INFO tray_app: Update v9.0.0 found, but outside the install window. Waiting."));

    save([](Config& c) { c.update_auto_install = false; });
    at_local(4, 30);
    app_->_update_worker(false);
    EXPECT_EQ(fake_.downloads, 0);

    save([](Config& c) { c.update_auto_install = true; });
    app_->_update_worker(false);
    EXPECT_EQ(fake_.downloads, 1);
    EXPECT_EQ(fake_.exits, 1);
    EXPECT_TRUE(log_.contains("INFO tray_app: Update applied. Exiting so the new version can take over."));
    EXPECT_TRUE(dialogs::testing::shown().empty());  // automatic checks speak through the log
}

TEST_F(UpdatePolicyTest, ManualCheckInstallsOutsideTheWindowWithoutAsking) {
    save([](Config& c) {
        c.update_window_start = 3;
        c.update_window_end = 5;
        c.update_auto_install = false;
        c.update_enabled = false;
    });
    at_local(12, 0);
    app_->check_update_now();
    wait_for_update_thread();
    EXPECT_EQ(fake_.checks, 1);
    EXPECT_EQ(fake_.downloads, 1);
    EXPECT_EQ(fake_.exits, 1);
    EXPECT_TRUE(dialogs::testing::shown().empty());  // a successful update shows nothing
    EXPECT_EQ(app_->_last_update_check(), 0.0);      // a manual check does not move the clock
}

TEST_F(UpdatePolicyTest, CheckWhileOneRunsDoesNothing) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    fake_.answer = [released]() -> std::optional<updater::UpdateInfo> {
        released.wait();
        return std::nullopt;
    };
    app_->_set_update_client(fake_.client());

    app_->check_update_now();
    ASSERT_TRUE(pump_until([&] { return fake_.checks == 1; }));
    app_->check_update_now();
    app_->_start_update_check(false);
    release.set_value();
    wait_for_update_thread();
    EXPECT_EQ(fake_.checks, 1);
    // The log says why each later request did nothing.
    size_t skipped = 0;
    for (const auto& line : log_.lines()) {
        skipped += line.find("INFO tray_app: Update check skipped: the previous update check "
                             "is still running.") != std::string::npos;
    }
    EXPECT_EQ(skipped, 2u);
    // Only the first (manual) check speaks.
    EXPECT_EQ(dialogs::testing::shown(),
              (std::vector<Shown>{{Kind::information, QStringLiteral("You are on the latest version (v%1).")
                                                          .arg(QString::fromUtf8(version::VERSION))}}));
}

TEST_F(UpdatePolicyTest, ManualFailuresAreShownAndAFailedInstallLeavesTheWorkerRunning) {
    fake_.answer = []() -> std::optional<updater::UpdateInfo> {
        throw updater::UpdateError("The update manifest is not valid.");
    };
    app_->_set_update_client(fake_.client());
    app_->check_update_now();
    wait_for_update_thread();
    EXPECT_TRUE(log_.contains("INFO tray_app: Update check failed: The update manifest is not valid."));

    FakeUpdates broken_download;
    broken_download.download_step = [] { throw updater::UpdateError("The download is damaged."); };
    app_->_set_update_client(broken_download.client());
    app_->check_update_now();
    wait_for_update_thread();
    EXPECT_TRUE(log_.contains("ERROR tray_app: [ERROR] Could not install the update: The download is damaged."));
    EXPECT_EQ(broken_download.exits, 0);
    EXPECT_TRUE(app_->worker().is_running());  // its stop request withdrawn through `start`

    EXPECT_EQ(dialogs::testing::shown(),
              (std::vector<Shown>{
                  {Kind::warning, "Could not check for updates.\nThe update manifest is not valid."},
                  {Kind::error, "The update could not be installed.\nThe download is damaged."}}));
}

TEST_F(UpdatePolicyTest, TickChecksWhenDueAndEnabled) {
    fake_.answer = []() -> std::optional<updater::UpdateInfo> { return std::nullopt; };
    app_->_set_update_client(fake_.client());
    double now = 1.8e9;
    clock::set_source_for_tests([&now] { return now; });

    save([](Config& c) { c.update_enabled = false; });
    app_->update_tick();
    wait_for_update_thread();
    EXPECT_EQ(fake_.checks, 0);

    save([](Config& c) {
        c.update_enabled = true;
        c.update_check_hours = 1;
    });
    app_->update_tick();  // the first tick after start-up always checks
    wait_for_update_thread();
    EXPECT_EQ(fake_.checks, 1);
    EXPECT_EQ(app_->_last_update_check(), now);

    now += 3000;
    app_->update_tick();
    wait_for_update_thread();
    EXPECT_EQ(fake_.checks, 1);
    now += 600;
    app_->update_tick();
    wait_for_update_thread();
    EXPECT_EQ(fake_.checks, 2);
    EXPECT_TRUE(dialogs::testing::shown().empty());
}

TEST(UpdatePolicyRules, OnlyTheSystemLayoutLeavesUpdatesToTheSystem) {
    EXPECT_FALSE(update_policy::managed_by_system(config_manager::Layout::portable));
    EXPECT_TRUE(update_policy::managed_by_system(config_manager::Layout::system));
}

TEST_F(UpdatePolicyTest, TicksAreScheduledFirstSoonThenEveryTick) {
    EXPECT_FALSE(app_->updates_managed_by_system());  // the tests' build is portable
    EXPECT_FALSE(app_->_update_timer().isActive());
    app_->_start_update_ticks();
    EXPECT_TRUE(app_->_update_timer().isActive());
    EXPECT_EQ(app_->_update_timer().interval(), update_policy::FIRST_TICK_MS);

    save([](Config& c) { c.update_enabled = false; });
    app_->update_tick();
    EXPECT_TRUE(app_->_update_timer().isActive());
    EXPECT_EQ(app_->_update_timer().interval(), tray_app::UPDATE_TICK * 1000);
}

TEST_F(UpdatePolicyTest, UpdatesManagedByTheSystemAreNeverScheduledNorChecked) {
    fake_.answer = []() -> std::optional<updater::UpdateInfo> { return std::nullopt; };
    app_->_set_update_client(fake_.client());
    app_->_set_updates_managed_by_system(true);
    save([](Config& c) {
        c.update_enabled = true;
        c.update_check_hours = 1;
    });

    app_->_start_update_ticks();
    EXPECT_FALSE(app_->_update_timer().isActive());
    app_->update_tick();  // even a tick that came anyway neither checks nor schedules another
    app_->check_update_now();
    wait_for_update_thread();
    EXPECT_FALSE(app_->_update_timer().isActive());
    EXPECT_EQ(fake_.checks, 0);
    EXPECT_TRUE(log_.contains(std::string("INFO tray_app: ") + update_policy::MANAGED_BY_SYSTEM_LOG));
    EXPECT_TRUE(dialogs::testing::shown().empty());

    auto menu = app_->_build_menu();
    const auto actions = menu->actions();
    const auto update = std::find_if(actions.begin(), actions.end(), [](QAction* action) {
        return action->text() == QString::fromUtf8(backup_app::UPDATE_ITEM);
    });
    ASSERT_NE(update, actions.end());
    EXPECT_FALSE((*update)->isEnabled());
}

// A release that announces a newer number over the very file that runs: installing it would
// restart the program at every check. A real file stands for the running executable.
TEST_F(UpdatePolicyTest, AnUpdateThatIsTheRunningFileIsNeitherOfferedNorInstalled) {
    const fs::path running = base_ / "running-program";
    testkit::write_file(running, "the bytes of the running program");
    const std::string running_sha = updater::file_sha256(running);
    std::string offered_sha = running_sha;
    fake_.answer = [&offered_sha] {
        return updater::UpdateInfo{"9.0.0", "https://example.invalid/new", offered_sha, "", "linux"};
    };
    std::atomic<int> hashed{0};
    update_policy::Client client = fake_.client();
    client.running_sha256 = [&] {
        ++hashed;
        return updater::file_sha256(running);
    };
    app_->_set_update_client(client);
    save([](Config& c) {
        c.update_window_start = 0;
        c.update_window_end = 0;  // all day
        c.update_auto_install = true;
    });
    const std::string same_file = "INFO tray_app: Update v9.0.0 is the file already running; not installing it.";

    app_->_update_worker(false);
    EXPECT_EQ(fake_.downloads, 0);
    EXPECT_EQ(fake_.exits, 0);
    EXPECT_TRUE(log_.contains(same_file));
    EXPECT_FALSE(log_.contains("INFO tray_app: Update available: v9.0.0"));

    app_->check_update_now();
    wait_for_update_thread();
    EXPECT_EQ(fake_.downloads, 0);
    EXPECT_EQ(dialogs::testing::shown(),
              (std::vector<Shown>{{Kind::information, QStringLiteral("You are on the latest version (v%1).")
                                                          .arg(QString::fromUtf8(version::VERSION))}}));

    // Another file under that number is a real update.
    offered_sha = std::string(64, 'b');
    app_->_update_worker(false);
    EXPECT_EQ(fake_.downloads, 1);
    EXPECT_EQ(fake_.exits, 1);

    // No update offered: the running file is not read at all.
    const int before = hashed;
    fake_.answer = []() -> std::optional<updater::UpdateInfo> { return std::nullopt; };
    app_->_update_worker(false);
    EXPECT_EQ(hashed, before);
}

TEST(UpdatePolicyClient, TheRealClientHashesTheRunningExecutable) {
    const update_policy::Client client = update_policy::real_client(std::make_shared<update_policy::QuitSignal>());
    ASSERT_TRUE(client.running_sha256);
    const std::string sha = client.running_sha256();
    EXPECT_EQ(sha, updater::file_sha256(updater::current_exe()));
    EXPECT_EQ(sha.size(), 64u);
}

TEST_F(UpdatePolicyTest, QuitRemovesADownloadThatWasNotSwappedIn) {
    const std::string body = "#!/bin/sh\n";  // for a platform without a file-type test
    testkit::write_file(base_ / "body", body);
    updater::ClientOptions options;
    options.transfer = [body](const std::string&, long, const std::function<void(std::string_view)>& consume) {
        consume(body);
    };
    const updater::UpdateInfo info{"9.0.0", "https://example.invalid/new", updater::file_sha256(base_ / "body"), "",
                                   "plan9"};
    const fs::path file = updater::download(info, options, base_.path());
    ASSERT_TRUE(fs::exists(file));

    app_->_quit();
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(UpdatePolicyTest, ASwapThatFailsRemovesTheDownload) {
    const fs::path downloaded = base_ / "strandkeep_update_Ab12Cd";
    update_policy::Client client = fake_.client();
    client.download = [&](const updater::UpdateInfo&) {
        testkit::write_file(downloaded, "the new version");
        return downloaded;
    };
    client.apply_and_restart = [](const fs::path&) -> bool {
        throw updater::UpdateError("Could not put the new version in place.");
    };
    app_->_set_update_client(client);
    app_->_install_update(*fake_.answer(), false);
    EXPECT_TRUE(log_.contains("ERROR tray_app: [ERROR] Could not install the update: Could not put the new version in "
                              "place."));
    EXPECT_FALSE(fs::exists(downloaded));
}

}  // namespace
}  // namespace strandkeep
