#include "app/update_policy.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/file_io.h"
#include "base/logging.h"
#include "update/version.h"

namespace strandkeep::update_policy {
namespace {

// The update policy speaks as part of the controller.
std::shared_ptr<spdlog::logger> log() { return logging::get("tray_app"); }

std::string failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown failure";
    }
}

// Whether the offered file is the running executable itself (a version number raised over an
// unchanged build): installing it would only restart the program, at every check.
bool is_running_file(const Client& client, const updater::UpdateInfo& info) {
    if (!client.running_sha256) {
        return false;
    }
    try {
        return client.running_sha256() == info.sha256;
    } catch (...) {
        log()->info("Could not read the running program to compare it with the update: {}",
                    failure_text(std::current_exception()));
        return false;
    }
}

void exit_after_delay() {
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::duration<double>(EXIT_DELAY_SECONDS));
        // No clean-up: other threads may still be inside the program's objects. Every log line
        // is already on disk (the loggers flush each line).
        std::_Exit(0);
    }).detach();
}

// Whether `failure` is a transfer that Quit ended.
bool is_cancel(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const updater::HttpError& error) {
        return error.curl_code() == updater::CANCELLED_CODE;
    } catch (...) {
        return false;
    }
}

// The worker carries on after an update that did not happen, unless the user quit meanwhile:
// the Quit has stopped it, and it stays stopped.
void resume_worker(const Context& context) {
    context.quit->unless_quit([&] { context.worker->start(); });
}

void postpone(const Context& context, const updater::UpdateInfo& info, bool manual) {
    log()->info("A backup is still running. The update to v{} is postponed.", info.version);
    if (manual) {
        context.show(dialogs::Kind::information,
                     "A backup is running. The update will be installed afterwards.");
    }
    resume_worker(context);  // withdraws the stop request; the running backup carries on
}

// A downloaded file that will not be swapped in is of no further use.
void discard(const std::filesystem::path& file) {
    if (!file.empty()) {
        (void)file_io::remove_if_present(file);
    }
}

}  // namespace

void QuitSignal::quit() {
    quitting_.store(true);
    std::lock_guard wait_for_step(steps_);
}

bool QuitSignal::unless_quit(const std::function<void()>& step) {
    std::lock_guard hold(steps_);
    if (quitting_.load()) {
        return false;
    }
    step();
    return true;
}

bool managed_by_system(config_manager::Layout layout) { return layout == config_manager::Layout::system; }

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

Client real_client(std::shared_ptr<const QuitSignal> quit) {
    updater::ClientOptions options;
    options.cancelled = [quit] { return quit->quitting(); };
    Client client;
    client.check = [options](const std::string& url) { return updater::check(url, options); };
    client.download = [options](const updater::UpdateInfo& info) { return updater::download(info, options); };
    client.apply_and_restart = [](const std::filesystem::path& file) {
        return updater::apply_and_restart(file);
    };
    client.exit_soon = exit_after_delay;
    client.running_sha256 = [] {
        // Once per process, and only when an update is offered: the file may be 100 MB and more.
        // A failure leaves the value unset, so that the next check tries again.
        static const std::string sha256 = updater::file_sha256(updater::current_exe());
        return sha256;
    };
    return client;
}

bool in_update_window(const Config& config, double now) {
    return in_window(config.update_window_start, config.update_window_end,
                     clock::local_time(now).tm_hour);
}

void update_worker(const Context& context, bool manual) {
    const auto config = context.config();
    std::optional<updater::UpdateInfo> info;
    try {
        info = context.client.check(config->update_url);
    } catch (const updater::UpdateError& error) {
        log()->info("Update check failed: {}", error.what());
        if (manual) {
            context.show(dialogs::Kind::warning,
                         std::string("Could not check for updates.\n") + error.what());
        }
        return;
    } catch (...) {
        const auto failure = std::current_exception();
        if (context.quit->quitting() && is_cancel(failure)) {
            log()->info(CHECK_CANCELLED_LOG);
            return;
        }
        logging::log_failure(*log(), "[ERROR] Update check crashed: " + failure_text(failure), failure);
        if (manual) {
            context.show(dialogs::Kind::warning,
                         "Could not check for updates.\n" + failure_text(failure));
        }
        return;
    }
    if (info && is_running_file(context.client, *info)) {
        log()->info("Update v{} is the file already running; not installing it.", info->version);
        info.reset();
    } else if (!info) {
        log()->info("Update check: already on the latest version (v{})", version::VERSION);
    }
    if (!info) {
        if (manual) {
            context.show(dialogs::Kind::information,
                         std::string("You are on the latest version (v") + version::VERSION + ").");
        }
        return;
    }
    log()->info("Update available: v{}", info->version);
    if (!manual) {
        if (!config->update_auto_install) {
            return;
        }
        if (!in_update_window(*config, clock::now())) {
            log()->info("Update v{} found, but outside the install window. Waiting.", info->version);
            return;
        }
    }
    install_update(context, *info, manual);
}

void install_update(const Context& context, const updater::UpdateInfo& info, bool manual) {
    BackupWorker& worker = *context.worker;
    QuitSignal& quit = *context.quit;
    if (quit.quitting()) {
        log()->info(CANCELLED_LOG, info.version);
        return;
    }
    if (was_rolled_back(context.rolled_back_record, info.sha256)) {
        log()->info(ROLLED_BACK_LOG, info.version);
        if (manual) {
            context.show(dialogs::Kind::information, fmt::format(ROLLED_BACK_TEXT, info.version));
        }
        return;
    }
    if (worker.is_busy() && !worker.wait_idle(WAIT_IDLE_SECONDS)) {
        postpone(context, info, manual);
        return;
    }
    std::filesystem::path file;
    try {
        file = context.client.download(info);
        // A backup may have started during the download: it is asked to stop, and the worker
        // stays stopped through the swap and the wait for the new version's sign of life.
        if (!worker.stop(WAIT_IDLE_SECONDS)) {
            discard(file);
            postpone(context, info, manual);
            return;
        }
        bool started = false;
        if (!quit.unless_quit([&] { started = context.client.apply_and_restart(file); })) {
            discard(file);
            log()->info(CANCELLED_LOG, info.version);
            return;
        }
        if (!started) {
            throw updater::UpdateError("The new version could not be started.");
        }
    } catch (...) {
        const auto failure = std::current_exception();
        discard(file);  // a swap that failed puts the download back
        if (quit.quitting() && is_cancel(failure)) {
            log()->info(CANCELLED_LOG, info.version);
            return;
        }
        try {
            std::rethrow_exception(failure);
        } catch (const updater::NewVersionDidNotStart&) {
            remember_rolled_back(context.rolled_back_record, info.sha256);
        } catch (...) {
        }
        logging::log_failure(*log(), "[ERROR] Could not install the update: " + failure_text(failure),
                             failure);
        if (manual) {
            context.show(dialogs::Kind::error,
                         "The update could not be installed.\n" + failure_text(failure));
        }
        resume_worker(context);
        return;
    }
    log()->info("Update applied. Exiting so the new version can take over.");
    context.client.exit_soon();
    context.end_loop();
}

bool was_rolled_back(const std::filesystem::path& record, const std::string& sha256) {
    if (record.empty()) {
        return false;
    }
    std::error_code error;
    const std::optional<std::string> text = file_io::read_whole_file(record, 4096, error);
    if (!text) {
        return false;
    }
    return text->substr(0, text->find('\n')) == sha256;
}

void remember_rolled_back(const std::filesystem::path& record, const std::string& sha256) {
    if (record.empty()) {
        return;
    }
    // Written aside and renamed into place, so that a crash leaves the old record or the new.
    std::filesystem::path temp = record;
    temp += ".tmp";
    try {
        file_io::write_whole_file(temp, sha256 + "\n");
        file_io::replace_file(temp, record);
    } catch (const std::exception& error) {
        log()->warn("Could not record the update that did not start (it may be tried again): {}", error.what());
    }
}

}  // namespace strandkeep::update_policy
