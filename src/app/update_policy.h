// When the running program looks for a new version and when it may install one: the pure rules
// (the install window, whether an automatic check is due), and the body of the update thread
// that the controller starts (check, then install when allowed: wait for the worker, download,
// swap, end). The update client's steps are replaceable in tests: the real ones reach the
// network, swap the executable and end the process.
// The rules are pure and may run on any thread. `update_worker` and `install_update` run on the
// update thread and reach the GUI only through the context's queued callbacks; the context holds
// everything they touch, so the thread may outlive the controller.
#pragma once

#include <filesystem>
#include <functional>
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

// Whether `hour` (0-23, local time) lies in the install window that opens at `start` and closes
// at `end` (not itself inside). Equal hours: all day; start above end: the window runs past
// midnight.
bool in_window(int start, int end, int hour);

// Whether an automatic check is due at `now`: at least `check_hours` (values under 1 count as 1)
// after the start of the previous one.
bool check_due(double now, double last_check, int check_hours);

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
// process when an update is first offered.
Client real_client();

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
};

// Whether the local hour of `now` lies in the settings' install window.
bool in_update_window(const Config& config, double now);

// The update thread's body: checks `update_url`, and installs when the check is manual, or when
// automatic installs are on and the hour lies in the window. An update whose file is the running
// executable counts as none, so that a release mistake cannot restart the program at every
// check. Speaks through the log, and through message boxes for manual checks only.
void update_worker(const Context& context, bool manual);

// Waits (at most WAIT_IDLE_SECONDS) for a running backup to stop, downloads and swaps in the new
// version. Postponed or failed: the worker's stop request is withdrawn. Swapped: the exit timer
// starts and the event loop is asked to end.
void install_update(const Context& context, const updater::UpdateInfo& info, bool manual);

}  // namespace strandkeep::update_policy
