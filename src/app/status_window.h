// The status window, the program's main window: for every backup job, whether the destination
// is ready and how much space is free, how and when the last run ended, what it copied, which
// files could not be copied, the next automatic run, and while the job runs its progress with a
// Stop button.
//
// Every refresh throws the cards away and rebuilds them from the controller's settings, the run
// history, the worker and the last answers of the destination watch, which checks on threads of
// its own: the window shows the last answer there is until the next one arrives. The cards
// scroll below the fixed header. Closing the window only hides it.
// GUI thread only (other threads reach it through the controller's queue).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "app/destination_watch.h"
#include "app/gui_queue.h"
#include "runs/backup_worker.h"
#include "runs/job_store.h"
#include "settings/config_manager.h"

class QScrollArea;
class QVBoxLayout;

namespace strandkeep {

class BackupApp;
class RestoreWindow;

namespace status_window {

// The lines a card shows while it waits, exactly as the user sees them.
inline constexpr const char* CHECKING_TEXT = "Checking the backup disk\u2026";
inline constexpr const char* STOPPING_TEXT = "Stopping\u2026";
inline constexpr const char* WAITING_TEXT = "Waiting for {} to finish";

}  // namespace status_window

class StatusWindow : public QWidget {
    Q_OBJECT

  public:
    // Builds the window, refreshes it once, sizes and centres it, and shows it. The destinations'
    // answers come from `watch`, the controller's when none is given (tests give one they hold).
    explicit StatusWindow(BackupApp& app, DestinationWatch* watch = nullptr);

    // Un-hides the window, raises it above the others, then refreshes.
    void show();
    // Rebuilds the cards from the current state; also while the window is hidden. Asks the watch
    // to check each job's destination whose answer is missing or older than its recheck time.
    // Never waits for a check.
    void refresh();

    // Raises the job's restore window, or opens one: one window per job.
    void open_restore(const Job& job);
    // The job's restore window, or nullptr when none is open.
    RestoreWindow* restore_window(const std::string& job_id) const;

    // The scrolling area below the header that holds the cards (tests read it).
    QScrollArea* body() const { return body_; }

    // Whether a destination check is still out. Tests wait for it.
    bool _checking() const { return watch_.checking(); }
    // Tests: how old an answer may grow before a refresh asks again.
    void _set_recheck_seconds(double seconds) { watch_._set_recheck_seconds(seconds); }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    // What the worker is doing, read once per refresh for every card.
    struct WorkerView {
        bool busy = false;
        bool stopping = false;
        std::optional<std::string> current;  // the running job's name
        std::vector<std::string> queued;     // ids of requested runs not yet started
        WorkerProgress progress;
    };
    // Rebuilds the cards without asking for checks.
    void rebuild();

    // Each card goes at the end of the current content.
    void _draw_empty();
    void _draw_job(const Job& job, const WorkerView& worker);
    void _draw_destination(QWidget* parent, QVBoxLayout* layout, const Job& job);
    void _draw_last(QWidget* parent, QVBoxLayout* layout, const Job& job,
                    const std::optional<RunRecord>& last);
    void _draw_next_run(QWidget* parent, QVBoxLayout* layout);

    BackupApp& app_;
    DestinationWatch& watch_;
    QScrollArea* body_ = nullptr;  // fixed; scrolls the current content
    QWidget* content_ = nullptr;   // rebuilt on every refresh
    // By job id; a window that was closed has deleted itself and left a null pointer.
    std::map<std::string, QPointer<RestoreWindow>> restore_windows_;
    // Several answers that arrive together make one redraw. Declared last: closed first when the
    // window goes, so no redraw reaches a window half gone.
    GuiQueue redraws_;
    MergedCall redraw_;
};

namespace status_window {

// The last `count` characters (code points) of UTF-8 text; all of it when shorter.
std::string last_chars(const std::string& text, std::size_t count);

}  // namespace status_window
}  // namespace strandkeep
