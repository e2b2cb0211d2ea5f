// The status window, the program's main window: for every backup job, whether the destination
// is ready and how much space is free, how and when the last run ended, what it copied, which
// files could not be copied, the next automatic run, and while the job runs its progress with a
// Stop button.
//
// It keeps no state of its own: every refresh throws the body away and rebuilds it from the
// controller's settings, the run history and the worker. Closing it only hides it.
// GUI thread only (other threads reach it through the controller's queue).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <QWidget>

#include "runs/backup_worker.h"
#include "runs/job_store.h"
#include "settings/config_manager.h"

class QVBoxLayout;

namespace strandkeep {

class BackupApp;

class StatusWindow : public QWidget {
    Q_OBJECT

  public:
    // Builds the window, refreshes it once, sizes and centres it, and shows it.
    explicit StatusWindow(BackupApp& app);

    // Un-hides the window, raises it above the others, then refreshes.
    void show();
    // Rebuilds the body from the current state; also while the window is hidden.
    void refresh();

    // The area below the header that every refresh rebuilds (tests read it).
    QWidget* body() const { return body_; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    // Each card goes at the end of the current content.
    void _draw_empty();
    void _draw_job(const Job& job, bool running, const WorkerProgress& progress);
    void _draw_last(QWidget* parent, QVBoxLayout* layout, const Job& job,
                    const std::optional<RunRecord>& last);

    BackupApp& app_;
    QWidget* body_ = nullptr;     // fixed; holds the current content
    QWidget* content_ = nullptr;  // rebuilt on every refresh
};

namespace status_window {

// The last `count` characters (code points) of UTF-8 text; all of it when shorter.
std::string last_chars(const std::string& text, std::size_t count);

}  // namespace status_window
}  // namespace strandkeep
