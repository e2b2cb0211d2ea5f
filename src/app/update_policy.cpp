#include "app/update_policy.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace strandkeep::update_policy {
namespace {

void exit_after_delay() {
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::duration<double>(EXIT_DELAY_SECONDS));
        // No clean-up: other threads may still be inside the program's objects. Every log line
        // is already on disk (the loggers flush each line).
        std::_Exit(0);
    }).detach();
}

}  // namespace

bool in_window(int start, int end, int hour) {
    if (start == end) {
        return true;
    }
    if (start < end) {
        return start <= hour && hour < end;
    }
    return hour >= start || hour < end;
}

bool check_due(double now, double last_check, int check_hours) {
    const int hours = std::max(check_hours, 1);
    return now - last_check >= hours * 3600.0;
}

Client real_client() {
    Client client;
    client.check = [](const std::string& url) { return updater::check(url); };
    client.download = [](const updater::UpdateInfo& info) { return updater::download(info); };
    client.apply_and_restart = [](const std::filesystem::path& file) {
        return updater::apply_and_restart(file);
    };
    client.exit_soon = exit_after_delay;
    return client;
}

}  // namespace strandkeep::update_policy
