// When the running program looks for a new version and when it may install one: the pure rules
// (the install window, whether an automatic check is due) and the update client's steps as the
// controller calls them, replaceable in tests (the real ones reach the network, swap the
// executable and end the process).
// The rules are pure and may run on any thread. The client's steps run on the update thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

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
};

// The real client: updater::check, download and apply_and_restart, and the exit timer.
Client real_client();

}  // namespace strandkeep::update_policy
