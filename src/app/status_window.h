// The status window, the program's main window: for every backup job, whether the destination
// is ready and how much space is free, how and when the last run ended, what it copied, which
// files could not be copied, the next automatic run, and while the job runs its progress with a
// Stop button.
//
// Every refresh throws the cards away and rebuilds them from the controller's settings, the run
// history and the worker. The one thing it keeps is the last answer of each job's destination
// check: checks run on threads of their own, because a network folder that is gone can take
// minutes to answer, and the window shows the last answer it has until the next one arrives.
// The cards scroll below the fixed header. Closing the window only hides it.
// GUI thread only (other threads reach it through the controller's queue, and the checks
// through the window's own queue, which drops their answers once the window is gone).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "app/gui_queue.h"
#include "core/destination.h"
#include "runs/backup_worker.h"
#include "runs/job_store.h"
#include "settings/config_manager.h"

class QScrollArea;
class QVBoxLayout;

namespace strandkeep {

class BackupApp;

namespace status_window {

// The lines a card shows while it waits, exactly as the user sees them.
inline constexpr const char* CHECKING_TEXT = "Checking the backup disk\u2026";
inline constexpr const char* STOPPING_TEXT = "Stopping\u2026";
inline constexpr const char* WAITING_TEXT = "Waiting for {} to finish";

// How old a destination's answer may grow before a refresh asks again. Refreshes come once per
// copied file while a run goes on; the disk's state does not need asking that often.
inline constexpr double RECHECK_SECONDS = 5.0;

// What a destination check found: the check itself and, when it passed, the free space (-1 when
// it cannot be read).
struct DestinationState {
    destination::Result check;
    std::int64_t free = -1;
};

// Checks a job's destination. Runs on a thread of its own and may take as long as the folder
// takes to answer.
using DestinationCheck = std::function<DestinationState(const Job& job)>;

// `destination::verify` with the job's destination and id, then the free space when it passed.
DestinationState check_destination(const Job& job);

}  // namespace status_window

class StatusWindow : public QWidget {
    Q_OBJECT

  public:
    // Builds the window, refreshes it once, sizes and centres it, and shows it. `check` answers
    // for the destinations; tests give one that they hold.
    explicit StatusWindow(BackupApp& app,
                          status_window::DestinationCheck check = status_window::check_destination);

    // Un-hides the window, raises it above the others, then refreshes.
    void show();
    // Rebuilds the cards from the current state; also while the window is hidden. Starts a
    // destination check for each job whose answer is missing or older than RECHECK_SECONDS,
    // unless one is still out for it. Never waits for a check.
    void refresh();

    // The scrolling area below the header that holds the cards (tests read it).
    QScrollArea* body() const { return body_; }

    // Whether a destination check is still out. Tests wait for it.
    bool _checking() const;
    // Tests: how old an answer may grow before a refresh asks again.
    void _set_recheck_seconds(double seconds) { recheck_seconds_ = seconds; }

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
    // The last answer for one job's destination, and whether a check is out for it.
    struct Known {
        std::optional<status_window::DestinationState> answer;
        std::string destination;  // the destination the answer is for
        std::chrono::steady_clock::time_point answered;  // of the last check, failed or not
        bool in_flight = false;
        bool failed = false;  // the last check ended in an error instead of an answer
    };

    // Rebuilds the cards without starting checks.
    void rebuild();
    // Starts a check for each job that has no answer for its current destination, and with
    // `stale_too` also for each whose answer is older than the recheck time; never a second one
    // for a job while one is out.
    void start_checks(bool stale_too);
    void start_check(const Job& job);
    // GUI thread, through the window's queue: keeps the answer and redraws.
    void on_checked(const std::string& job_id, const std::string& destination,
                    std::optional<status_window::DestinationState> state);
    // The answer for the job's current destination, or nullptr while there is none.
    const status_window::DestinationState* answer_for(const Job& job) const;

    // Each card goes at the end of the current content.
    void _draw_empty();
    void _draw_job(const Job& job, const WorkerView& worker);
    void _draw_destination(QWidget* parent, QVBoxLayout* layout, const Job& job);
    void _draw_last(QWidget* parent, QVBoxLayout* layout, const Job& job,
                    const std::optional<RunRecord>& last);
    void _draw_next_run(QWidget* parent, QVBoxLayout* layout);

    BackupApp& app_;
    status_window::DestinationCheck check_;
    double recheck_seconds_ = status_window::RECHECK_SECONDS;
    std::map<std::string, Known> known_;  // by job id
    QScrollArea* body_ = nullptr;  // fixed; scrolls the current content
    QWidget* content_ = nullptr;   // rebuilt on every refresh
    // Declared last: closed first when the window goes, so no answer reaches a window half gone.
    GuiQueue answers_;
    MergedCall redraw_;
};

namespace status_window {

// The last `count` characters (code points) of UTF-8 text; all of it when shorter.
std::string last_chars(const std::string& text, std::size_t count);

}  // namespace status_window
}  // namespace strandkeep
