// What the window tests share: a QApplication, a controller whose files live in a temporary
// folder, the scripted dialogs, and ways to read what a window shows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "app/backup_app.h"
#include "app/dialogs.h"
#include "app/restore_window.h"
#include "app/status_window.h"
#include "base/clock.h"
#include "base/path_text.h"
#include "settings/config_manager.h"
#include "support/test_support.h"

namespace strandkeep::dialogs::testing {

// Readable failure messages for recorded boxes.
inline void PrintTo(const Shown& shown, std::ostream* out) {
    static const char* const kinds[] = {"information", "warning", "error", "question",
                                        "choose_folder"};
    *out << kinds[static_cast<int>(shown.kind)] << " \"" << shown.text.toStdString() << "\"";
}

}  // namespace strandkeep::dialogs::testing

namespace strandkeep::window_test {

inline void ensure_application() {
    if (QApplication::instance() == nullptr) {
        static int argc = 1;
        static char name[] = "window_test";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);  // lives until the process ends
    }
}

// Runs posted events, deferred deletions included.
inline void settle() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
    }
}

// Runs the event loop until the window has drawn an answer for every destination check it
// started. False when checks were still out after `limit`.
inline bool wait_for_destination_checks(StatusWindow& window,
                                        std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        while (window._checking()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            QApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        settle();  // the redraw that the last answer asked for, which may ask for another check
    } while (window._checking());
    settle();  // an answer that came during the last settle has asked for one more redraw
    return true;
}

// Runs the event loop until the restore window has no work out on other threads and has shown
// its answers. False when work was still out after `limit`.
inline bool wait_for_restore_work(const RestoreWindow& window,
                                  std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (window._busy()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    settle();
    return true;
}

inline QString qt(const std::filesystem::path& path) {
    return QString::fromStdString(path_text::to_text(path));
}

// A controller on its own folder, with message boxes and folder choosers answered by the test.
class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ensure_application();
        config_manager::set_base_dir_for_tests(dir.path() / "program");
        std::filesystem::create_directories(dir.path() / "program");
        app = std::make_unique<BackupApp>();
        script.emplace();
    }

    void TearDown() override {
        script.reset();
        settle();
        app.reset();
        clock::set_source_for_tests({});
    }

    // Replaces the controller's settings with `change` applied to a copy.
    template <class Change>
    void change_config(Change change) {
        Config config = *app->config();
        change(config);
        app->save_config(config);
    }

    Job add_job(const std::string& id, const std::string& name,
                const std::filesystem::path& destination,
                std::vector<std::filesystem::path> sources = {}) {
        Job job;
        job.id = id;
        job.name = name;
        job.destination = destination.empty() ? std::string() : path_text::to_text(destination);
        for (const auto& source : sources) {
            job.sources.push_back({path_text::to_text(source), ""});
        }
        change_config([&](Config& c) { c.jobs.push_back(job); });
        return *config_manager::find_job(*app->config(), id);
    }

    std::vector<dialogs::testing::Shown> shown() const { return dialogs::testing::shown(); }

    testkit::TempDir dir;
    std::unique_ptr<BackupApp> app;
    std::optional<dialogs::testing::Script> script;
};

// The texts of every visible label under `root`, in the order they were made.
inline std::vector<std::string> label_texts(const QWidget* root) {
    std::vector<std::string> texts;
    for (const QLabel* label : root->findChildren<QLabel*>()) {
        if (!label->isHidden() && !label->text().isEmpty()) {
            texts.push_back(label->text().toStdString());
        }
    }
    return texts;
}

inline QLabel* find_label(const QWidget* root, const QString& text) {
    for (QLabel* label : root->findChildren<QLabel*>()) {
        if (label->text() == text) {
            return label;
        }
    }
    return nullptr;
}

// The text colour a label is drawn in, as "#rrggbb".
inline std::string colour_of(QLabel* label) {
    label->ensurePolished();
    return label->palette().color(label->foregroundRole()).name().toStdString();
}

inline std::vector<QPushButton*> buttons_named(const QWidget* root, const QString& text) {
    std::vector<QPushButton*> found;
    for (QPushButton* button : root->findChildren<QPushButton*>()) {
        if (button->text() == text) {
            found.push_back(button);
        }
    }
    return found;
}

inline QPushButton* button_named(const QWidget* root, const QString& text) {
    const auto found = buttons_named(root, text);
    return found.empty() ? nullptr : found.front();
}

// Holds the worker thread at the log line that says a run has started: by then the worker is
// busy with the job and its progress is still (0, 0, ""). Other lines pass untouched. Both waits
// end after `limit` at the latest, so that a test that goes wrong fails instead of hanging.
class StartGate : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
  public:
    explicit StartGate(std::chrono::milliseconds limit = std::chrono::seconds(30)) : limit_(limit) {}

    // True once the worker is held at the line; false when it did not get there within the limit.
    bool wait_until_held() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit_, [&] { return held_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (std::string_view(msg.payload.data(), msg.payload.size()).find("Backup started:") ==
            std::string_view::npos) {
            return;
        }
        std::unique_lock lock(mutex_);
        held_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, limit_, [&] { return open_; });
    }
    void flush_() override {}

  private:
    const std::chrono::milliseconds limit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool open_ = false;
};

}  // namespace strandkeep::window_test
