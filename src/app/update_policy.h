// When the running program looks for a new version and when it may install one: the pure rules
// (the install window, whether an automatic check is due), and the body of the update thread
// that the controller starts (check, then install when allowed: wait for the worker, download,
// swap, end). The update client's steps are replaceable in tests: the real ones reach the
// network, swap the executable and end the process.
// The rules are pure and may run on any thread. `update_worker` and `install_update` run on the
// update thread and reach the GUI only through the context's queued callbacks; the context holds
// everything they touch, so the thread may outlive the controller.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/dialogs.h"
#include "runs/backup_worker.h"
#include "settings/config_manager.h"
#include "update/updater.h"

namespace strandkeep::update_policy {

// The first update tick comes this long after the program's run starts.
inline constexpr int FIRST_TICK_MS = 20000;
// How long an installation waits for a running backup to stop.
inline constexpr double WAIT_IDLE_SECONDS = 120.0;
// How long after a successful swap the process ends, whatever it is doing then.
inline constexpr double EXIT_DELAY_SECONDS = 5.0;

// Whether updates are the system package manager's business: a copy installed by it (the system
// layout) is updated by it, so it neither looks for nor installs a version of its own.
bool managed_by_system(config_manager::Layout layout);
// What the settings window says in place of the update settings of such a copy.
inline constexpr const char* MANAGED_BY_SYSTEM_TEXT =
    "Updates are managed by the system: its package manager installs new versions.";
inline constexpr const char* MANAGED_BY_SYSTEM_LOG =
    "Update check not started: updates of this copy are managed by the system's package manager.";

// Whether `hour` (0-23, local time) lies in the install window that opens at `start` and closes
// at `end` (not itself inside). Equal hours: all day; start above end: the window runs past
// midnight.
bool in_window(int start, int end, int hour);

// Whether an automatic check is due at `now`: at least `check_hours` (values under 1 count as 1)
// after the start of the previous one.
bool check_due(double now, double last_check, int check_hours);

// Log and message texts of an update that Quit ended, or that is not tried again.
inline constexpr const char* CANCELLED_LOG = "Update to v{} cancelled: the program is quitting.";
inline constexpr const char* CHECK_CANCELLED_LOG = "Update check cancelled: the program is quitting.";
inline constexpr const char* ROLLED_BACK_LOG =
    "Update v{} is not installed again: this file did not start before, and the previous version was "
    "put back. Waiting for a release with another file.";
inline constexpr const char* ROLLED_BACK_TEXT =
    "Version {} did not start on this computer before, so the previous version was kept. This "
    "file is not installed again; the next release will be installed when it is published.";

// The user's Quit as the update thread sees it, shared with the controller. A step that must
// not happen after Quit (the swap with the start of the new version, a restart of the worker)
// runs inside `unless_quit`, and `quit` waits for such a step to end: either the Quit comes first
// and forbids the step, or the step has ended before the Quit goes on.
// Thread-safety: any thread.
class QuitSignal {
public:
    // Sets the signal (a transfer in progress sees it and ends), then waits until no step runs
    // inside `unless_quit`. That wait covers a swap's wait for the new version's sign of life, at
    // most update_swap::HANDOVER_TIMEOUT: a Quit that then ended the process would leave a new
    // version that never started in place, with nobody left to put the previous one back.
    void quit();
    bool quitting() const { return quitting_.load(); }
    // Runs `step` and gives true, unless Quit was chosen: then false, and `step` is not run.
    bool unless_quit(const std::function<void()>& step);

private:
    std::mutex steps_;
    std::atomic<bool> quitting_{false};
};

// The update client as the controller uses it.
struct Client {
    std::function<std::optional<updater::UpdateInfo>(const std::string& url)> check;
    std::function<std::filesystem::path(const updater::UpdateInfo& info)> download;
    std::function<bool(const std::filesystem::path& new_file)> apply_and_restart;
    // Ends the process EXIT_DELAY_SECONDS later with status 0 and no clean-up, from a
    // background thread that does not keep the process alive.
    std::function<void()> exit_soon;
    // The SHA-256 of the running executable (64 lower-case hex digits): an update that is this
    // very file is not offered. Empty, or throwing: nothing is compared.
    std::function<std::string()> running_sha256;
};

// The real client: updater::check, download (beside the running executable) and
// apply_and_restart, the exit timer, and the running executable's SHA-256, read once per
// process when an update is first offered. A check or download in progress ends
// (update_http::CANCELLED_CODE) once `quit` is set.
Client real_client(std::shared_ptr<const QuitSignal> quit);

// What the update thread works with.
struct Context {
    // The current settings, whole.
    std::function<std::shared_ptr<const Config>()> config;
    std::shared_ptr<BackupWorker> worker;
    Client client;
    // Shows a message box titled PRODUCT_NAME on the GUI thread (queued). Manual checks only.
    std::function<void(dialogs::Kind kind, const std::string& text)> show;
    // Asks the GUI event loop to end; safe from any thread.
    std::function<void()> end_loop;
    // The controller's Quit.
    std::shared_ptr<QuitSignal> quit = std::make_shared<QuitSignal>();
    // Where the SHA-256 of a new version that did not start is kept, so that the same file is
    // not installed again (config_manager::UPDATE_ROLLED_BACK_PATH in the program).
    std::filesystem::path rolled_back_record;
};

// Whether the local hour of `now` lies in the settings' install window.
bool in_update_window(const Config& config, double now);

// The update thread's body: checks `update_url`, and installs when the check is manual, or when
// automatic installs are on and the hour lies in the window. An update whose file is the running
// executable counts as none, so that a release mistake cannot restart the program at every
// check. Speaks through the log, and through message boxes for manual checks only.
void update_worker(const Context& context, bool manual);

// Unless the file is the one recorded as rolled back: waits (at most WAIT_IDLE_SECONDS) for a
// running backup to stop, downloads, then stops the worker (a backup started during the download
// is asked to stop, again at most WAIT_IDLE_SECONDS) and swaps in the new version unless Quit was
// chosen. Postponed or failed: the worker runs on, its stop request withdrawn, unless Quit was
// chosen. A new version that did not start is recorded as rolled back. Swapped: the exit timer
// starts and the event loop is asked to end.
void install_update(const Context& context, const updater::UpdateInfo& info, bool manual);

// Whether `sha256` is the file recorded in `record` as rolled back. An unreadable record counts
// as none.
bool was_rolled_back(const std::filesystem::path& record, const std::string& sha256);
// Records `sha256` as rolled back, in place of any earlier one; a failure is logged.
void remember_rolled_back(const std::filesystem::path& record, const std::string& sha256);

}  // namespace strandkeep::update_policy
