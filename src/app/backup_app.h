// The application controller: the one object that holds the running program together. It owns
// the current settings, the run history store, the background worker, the hidden root window
// (owner of every window and message box), the status and settings windows and the tray icon
// with its menu; it runs the GUI event loop until the user quits or an update has been swapped
// in. Every window is given the controller and works through it.
//
// Threads: the GUI thread (Qt's main thread) constructs it and calls everything, the tray menu
// included, except: `config()` from any thread; `_on_worker_event` from the worker thread (it
// only queues onto the GUI thread); `_update_worker` and `_install_update` on the update thread.
// Other threads reach windows only through the controller's GUI queue.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <QPointer>

#include "app/gui_queue.h"
#include "app/update_policy.h"
#include "runs/backup_worker.h"
#include "runs/job_store.h"
#include "settings/autostart.h"
#include "settings/config_manager.h"

class QMenu;
class QTimer;
class QSystemTrayIcon;
class QWidget;

namespace strandkeep {

class StatusWindow;
class SettingsWindow;
class TrayStatusView;
class DestinationWatch;

namespace backup_app {

// Texts the controller shows, exactly as the user sees them.
inline constexpr const char* AUTOSTART_FAILED_TEXT =
    "The \u201c" STRANDKEEP_AUTOSTART_LABEL "\u201d setting could not be changed.\n\nEverything else was saved. "
    "If this PC is managed by an IT policy, ask them to allow it - otherwise the backup will not "
    "run after a restart.";
inline constexpr const char* FOLDER_UNAVAILABLE_TEXT =
    "The backup folder is not available right now.\n\nPlug in the backup disk (or connect the "
    "network folder) and try again.";
inline constexpr const char* FOLDER_OPEN_FAILED_TEXT = "Could not open the folder.\n{}";
inline constexpr const char* FIRST_REMOVAL_TEXT =
    "Old versions older than {} days were removed from the backup for the first time.\n\n{}\n\n"
    "You can change how long they are kept in Settings.";
inline constexpr const char* SETTINGS_UNREADABLE_TEXT =
    "The settings file could not be read:\n{}\n\nThe program runs without your backup jobs for now "
    "and will not save over the file. Check the file's permissions (or close the program that "
    "holds it open), then start Quorvex Strandkeep again.";
inline constexpr const char* SETTINGS_NOT_SAVED_TEXT =
    "The settings file could not be read when the program started ({}), so nothing is saved over "
    "it. Start Quorvex Strandkeep again once the file can be read.";
// A window's save failed ({} is why): nothing of it is in use.
inline constexpr const char* SAVE_FAILED_TEXT =
    "The settings could not be saved.\n{}\n\nNothing was changed. Check that the settings file's folder "
    "can be written to, then try again.";
inline constexpr const char* HISTORY_STARTED_AFRESH_TEXT =
    "The run history could not be read, so it was started afresh.\n\nYour backups are not "
    "affected. The unreadable history file was kept as {}.";
inline constexpr const char* NO_TRAY_LOG = "The tray icon is not available ({}). The window is still usable.";

// The tray menu's labels, top to bottom ("" is the separator).
inline constexpr const char* STATUS_ITEM = "Status";
inline constexpr const char* BACKUP_ITEM = "Back up now";
inline constexpr const char* SETTINGS_ITEM = "Settings";
inline constexpr const char* LOG_ITEM = "Open log folder";
inline constexpr const char* UPDATE_ITEM = "Check for updates";
inline constexpr const char* QUIT_ITEM = "Quit";

// The longest that quitting waits for a backup in progress to stop, in all its steps together.
inline constexpr double QUIT_WAIT_SECONDS = 10.0;
// How often the event loop looks whether the worker has stopped while quitting.
inline constexpr int QUIT_POLL_MS = 50;

// The settings document, shared with the threads that read it: replaced as a whole, read as a
// whole. Any thread.
class ConfigSlot {
public:
    explicit ConfigSlot(Config initial) : current_(std::make_shared<const Config>(std::move(initial))) {}
    std::shared_ptr<const Config> load() const { return current_.load(); }
    void store(Config next) { current_.store(std::make_shared<const Config>(std::move(next))); }

private:
    std::atomic<std::shared_ptr<const Config>> current_;
};

}  // namespace backup_app

class BackupApp {
public:
    // Loads the settings (telling the user when the file is there but cannot be read), opens the
    // history store, creates the hidden root window with the
    // program's icon and the button styles, builds the worker (not started) and removes a
    // previous version's leftover executable. When the history had to be started afresh, says so
    // in a message box; a history that cannot be opened is told in one too. REQUIRES: a
    // QApplication exists. A failure here is not caught; it reaches the program's entry.
    BackupApp();
    // Closes the GUI queue first, so nothing queued by another thread runs on a half-destroyed
    // controller; then `_quit`'s steps, each harmless when already done.
    ~BackupApp();
    BackupApp(const BackupApp&) = delete;
    BackupApp& operator=(const BackupApp&) = delete;

    // Logs the start line, brings start with the system in line with the settings, starts the
    // worker, schedules the first update tick (`_start_update_ticks`), shows the status window and the tray icon, runs
    // the event loop until it ends, then `_quit`.
    void run();

    // ---- What the windows use ----

    // The hidden root window: parent of every window, dialog and message box.
    QWidget* root() const { return root_.get(); }
    // The current settings, taken as a whole at one moment. Any thread. Never changed in place:
    // change a copy and hand it to `save_config`, `save_job` or `delete_job`.
    std::shared_ptr<const Config> config() const { return config_->load(); }
    JobStore& store() const { return *store_; }
    BackupWorker& worker() const { return *worker_; }

    // Queues a run of the job (once; as soon as the worker is free), then redraws the status.
    void run_now(const Job& job);
    // Opens a folder in the file manager; a folder that is not there, or that the system cannot
    // open, gets a message box instead.
    void open_folder(const std::string& path);
    // `open_folder` on the folder of the log file.
    void open_log();
    // Behind the password: raises the settings window, or opens a new one.
    void open_settings();
    // The manual update check: installs at once whatever the hours, with message boxes. Nothing
    // but a log line when updates are managed by the system.
    void check_update_now();
    // Whether the system's package manager updates this copy (update_policy::managed_by_system
    // of the build's layout): then no check ever runs and the update settings are shown as the
    // system's.
    bool updates_managed_by_system() const { return updates_managed_by_system_; }
    // Writes the sanitized document to the settings file, then puts it in use; a write failure is
    // passed on with nothing changed in the running program (a settings file that could not be
    // read at start is never saved over: that throws too). Applies a changed start-with-the-system
    // setting, warning when that fails; redraws the status.
    void save_config(const Config& config);
    // Adds the job, or replaces the job with its id; either way it goes to the END of the list.
    void save_job(const Job& job);
    // Removes every job with this id and saves (also when none matches).
    void delete_job(const std::string& job_id);
    // "Automatic backup is off." or "Next automatic backup at HH:MM."
    std::string next_run_text() const;
    // Redraws the status window when there is one, hidden or not. Toolkit errors are ignored.
    void refresh_status();
    // Creates the status window when needed, then shows it (un-hidden, raised, redrawn).
    void show_status();

    // The windows, or nullptr when none exists (a closed settings window is destroyed).
    StatusWindow* status_window() const;
    SettingsWindow* settings_window() const;
    QSystemTrayIcon* tray() const { return tray_.get(); }
    // The tray icon's state, tooltip and balloons; kept also when there is no tray icon.
    TrayStatusView& tray_status() const { return *tray_status_; }
    // The last answers of the jobs' destination checks, shared by the status window and the tray.
    DestinationWatch& destination_watch() const { return *destination_watch_; }

    // ---- Steps of the controller, reachable for the tray and for tests ----

    // "Quitting." in the log; an update in progress is cancelled (a check or download ends, no
    // swap follows, and a swap already under way is waited for: its hand-over to the new
    // version included); the worker asked to stop and the tray icon removed at once; then, once
    // the worker has stopped or QUIT_WAIT_SECONDS have passed since the first call, the store
    // closed and the event loop asked to end. Inside the event loop the wait is a poll from the
    // loop, so the windows stay responsive and this returns at once; outside it (after the loop
    // has ended) it waits here. There is one deadline for every call and for the destructor, so
    // the program waits for the worker once, at most QUIT_WAIT_SECONDS in all. Every step is
    // harmless the second time.
    void _quit();
    // True when no password is set, otherwise the password prompt's answer.
    bool _unlock();
    // The worker's event callback. Worker thread: queues the event's handling onto the GUI
    // thread (dropped once the loop has ended). The status redraw is merged: one that is already
    // queued is not queued again.
    void _on_worker_event(const WorkerEvent& event);
    // What a worker event does on the GUI thread: the first-removal message, then a redraw.
    void _handle_worker_event(const WorkerEvent& event);
    // The tray menu, top to bottom: Status (default), Back up now, Settings, Open log folder,
    // Check for updates, separator, Quit. Built whether or not a tray exists.
    std::unique_ptr<QMenu> _build_menu();
    // The tray icon with the menu, or nothing when its image is missing. Created even when no tray
    // is there yet (a warning line says so): it docks when a tray starts later.
    void _build_tray();
    // The tray's "Back up now": runs the first job, or opens the settings when there is none.
    void item_backup();

    // ---- Update policy ----

    // Schedules the first update tick FIRST_TICK_MS from now, unless updates are managed by the
    // system: then no tick is ever scheduled.
    void _start_update_ticks();
    // The periodic tick: starts an automatic check when one is due, then schedules itself again
    // UPDATE_TICK seconds later.
    void update_tick();
    // The single-shot timer of the next update tick, for tests.
    const QTimer& _update_timer() const { return *update_timer_; }
    // Tests choose whether updates are managed by the system; call before `run` or the windows.
    void _set_updates_managed_by_system(bool managed) { updates_managed_by_system_ = managed; }
    // Starts the update thread unless one is still running (then only the log says so, no
    // message box), or the user has quit.
    void _start_update_check(bool manual = false);
    // The update thread's body: check, then install when allowed. Update thread.
    void _update_worker(bool manual);
    // Whether the current local hour lies in the install window of the settings.
    bool _in_update_window() const;
    // Waits for the worker (asking a running backup to stop), downloads and swaps in the new
    // version; on success ends the event loop and the process. Update thread.
    void _install_update(const updater::UpdateInfo& info, bool manual);

    // Whether an update thread is running.
    bool _update_running() const { return update_running_->load(); }
    double _last_update_check() const { return last_update_check_; }
    // Tests replace the update client (network, swap, exit timer).
    void _set_update_client(update_policy::Client client);
    // Tests shorten the wait for the worker while quitting (QUIT_WAIT_SECONDS by default).
    void _set_quit_wait(double seconds) { quit_wait_seconds_ = seconds; }

private:
    update_policy::Context update_context() const;
    // Asks the worker to stop, the first time only; the one deadline for waiting on it starts then.
    void ask_worker_to_stop();
    // Seconds left until that deadline; 0 once it has passed.
    double quit_wait_left() const;
    // Polls from the event loop until the worker has stopped or the deadline has passed.
    void watch_worker_stop();
    // Waits for the worker what is left of the deadline (nothing once it has stopped), closes the
    // store and asks the event loop to end.
    void end_quit();

    // Why config.json could not be read at start (empty when it could): then nothing is saved
    // over it. Declared before config_, which is loaded together with it.
    std::string settings_unreadable_;
    std::shared_ptr<backup_app::ConfigSlot> config_;
    std::shared_ptr<JobStore> store_;
    // Before the root window: the status window among its children reads the watch to its end.
    std::unique_ptr<DestinationWatch> destination_watch_;
    std::unique_ptr<QWidget> root_;
    GuiQueue gui_queue_;
    MergedCall redraw_;
    std::shared_ptr<BackupWorker> worker_;
    QPointer<StatusWindow> status_window_;
    QPointer<SettingsWindow> settings_window_;
    std::unique_ptr<QMenu> tray_menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<TrayStatusView> tray_status_;  // declared after the icon it shows on
    // Declared before the update client, which watches it.
    std::shared_ptr<update_policy::QuitSignal> quit_ = std::make_shared<update_policy::QuitSignal>();
    update_policy::Client update_client_;
    bool updates_managed_by_system_ = update_policy::managed_by_system(config_manager::build_layout());
    std::unique_ptr<QTimer> update_timer_;
    double last_update_check_ = 0.0;
    std::shared_ptr<std::atomic<bool>> update_running_ = std::make_shared<std::atomic<bool>>(false);
    double quit_wait_seconds_ = backup_app::QUIT_WAIT_SECONDS;
    std::optional<std::chrono::steady_clock::time_point> quit_deadline_;
    std::unique_ptr<QTimer> quit_watch_;
};

}  // namespace strandkeep
