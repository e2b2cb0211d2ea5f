// A small program that stands in for the packaged executable in the swap tests. It is built
// with self-replacement enabled and runs in one of these roles:
//   swap_helper apply <new file>   swaps <new file> in for itself and starts it
//   swap_helper apply <new file> <hand-over time-out in ms>   the same with that time-out
//   swap_helper cleanup            removes the previous version's ".old" file and the
//                                  unfinished downloads beside it, as the program's start-up does
//   swap_helper download <sha256>  downloads DOWNLOADED_BODY (handed over by the transfer hook,
//                                  no network) to where the program puts it, and prints its path
//   swap_helper                    (as the started new version) gives its predecessor the sign
//                                  of life, waits until the version that started it has ended,
//                                  as the program waits for its single-instance lock, removes
//                                  the ".old" file as the program does at start, and writes
//                                  "successor.txt" into the current folder: what it inherited
//                                  from the swap and what it logged. With SUCCESSOR_MODE_ENV
//                                  "exit" it ends at once without the sign; with "silent" it
//                                  writes its process id to "silent.pid" and waits (a minute at
//                                  most) without giving the sign.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <spdlog/sinks/ostream_sink.h>

#include "base/logging.h"
#include "update/updater.h"

using namespace strandkeep;
namespace fs = std::filesystem;

namespace {

// Set by the "apply" role for the version it starts.
constexpr const char* PREDECESSOR_ENV = "STRANDKEEP_TEST_PREDECESSOR";
constexpr const char* LEAKED_HANDLE_ENV = "STRANDKEEP_TEST_LEAKED_HANDLE";
constexpr const char* LEAKED_FILE = "leaked.txt";
constexpr const char* SUCCESSOR_MODE_ENV = "STRANDKEEP_TEST_SUCCESSOR_MODE";

// What the "download" role receives: an executable's magic, then a mark.
std::string downloaded_body() {
#ifdef _WIN32
    return "MZ downloaded by the stand-in";
#else
    return std::string("\x7f" "ELF", 4) + " downloaded by the stand-in";
#endif
}

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

void log_to(std::ostream& out) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out, true);
    sink->set_pattern("%n: %v");
    logging::add_sink(sink);
}

#ifdef _WIN32
void set_env(const char* name, const std::string& value) {
    // The swap passes on the process's environment block, not the C runtime's copy.
    SetEnvironmentVariableA(name, value.c_str());
}

std::string own_pid() {
    return std::to_string(GetCurrentProcessId());
}

void wait_for_end_of(const std::string& pid) {
    if (pid.empty()) {
        return;
    }
    if (HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(pid)))) {
        WaitForSingleObject(process, 10000);
        CloseHandle(process);
    }
}

// An inheritable handle left open on purpose: the new version must not get it.
void leak_a_handle() {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE file = CreateFileA(LEAKED_FILE, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    set_env(LEAKED_HANDLE_ENV, std::to_string(reinterpret_cast<std::uintptr_t>(file)));
}

// The files that the successor holds from its predecessor: the one it leaked on purpose, and
// any behind the standard handles (the one the tests capture the predecessor's output in).
// A handle's value alone proves nothing: this process may hold another handle of that value.
std::string inherited_report() {
    std::vector<HANDLE> handles = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                                   GetStdHandle(STD_ERROR_HANDLE)};
    if (const std::string leaked = env_or_empty(LEAKED_HANDLE_ENV); !leaked.empty()) {
        handles.push_back(reinterpret_cast<HANDLE>(std::stoull(leaked)));
    }
    std::string files;
    for (HANDLE handle : handles) {
        wchar_t name[MAX_PATH * 2] = {};
        const DWORD length = GetFinalPathNameByHandleW(handle, name, MAX_PATH * 2, 0);
        if (length > 0 && length < MAX_PATH * 2) {
            files += fs::path(std::wstring(name, length)).filename().string() + " ";
        }
    }
    return "handles=" + files + "\n";
}
#else
void set_env(const char* name, const std::string& value) {
    setenv(name, value.c_str(), 1);
}

std::string own_pid() {
    return std::to_string(getpid());
}

void wait_for_end_of(const std::string& pid) {
    if (pid.empty()) {
        return;
    }
    const pid_t predecessor = static_cast<pid_t>(std::stol(pid));
    for (int i = 0; i < 500 && kill(predecessor, 0) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A descriptor opened without close-on-exec: the new version must not get it.
void leak_a_handle() {
    [[maybe_unused]] const int leaked = open(LEAKED_FILE, O_WRONLY | O_CREAT | O_TRUNC, 0600);
}

// Descriptors other than the standard three that this process holds, and whether it leads a
// session of its own.
std::string inherited_report() {
    std::string list;
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) {
        return "fds=?\n";
    }
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == "0" || name == "1" || name == "2" ||
            name == std::to_string(dirfd(folder))) {
            continue;
        }
        list += name + " ";
    }
    closedir(folder);
    return "session_leader=" + std::to_string(getsid(0) == getpid() ? 1 : 0) + "\nfds=" + list +
           "\n";
}
#endif

int run_as_successor(int argc) {
    const std::string inherited = inherited_report();  // before any file is opened here
    const std::string mode = env_or_empty(SUCCESSOR_MODE_ENV);
    if (mode == "exit") {
        return 1;
    }
    if (mode == "silent") {
        std::ofstream("silent.pid") << own_pid();
        std::this_thread::sleep_for(std::chrono::minutes(1));
        return 1;
    }
    updater::announce_start();
    const std::string handover_left = env_or_empty(updater::HANDOVER_ENV);
    wait_for_end_of(env_or_empty(PREDECESSOR_ENV));
    fs::path old = updater::current_exe();
    old += ".old";
    std::error_code missing;
    const auto old_bytes = fs::file_size(old, missing);
    std::ostringstream logged;
    log_to(logged);
    updater::cleanup_old();
    {
        std::ofstream out("successor.txt.tmp", std::ios::binary);
        out << "mark=" << env_or_empty(updater::SUCCESSOR_ENV) << "\n"
            << inherited << "args=" << argc << "\n"
            << "ld=" << env_or_empty("LD_LIBRARY_PATH") << "\n"
            << "ld_orig=" << env_or_empty("LD_LIBRARY_PATH_ORIG") << "\n"
            << "handover=" << handover_left << "\n"
            << "old_bytes=" << (missing ? std::string("none") : std::to_string(old_bytes)) << "\n"
            << "log=" << logged.str();
    }
    std::rename("successor.txt.tmp", "successor.txt");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 1) {
        return run_as_successor(argc);
    }
    log_to(std::cout);

    const std::string role = argv[1];
    try {
        if (role == "cleanup") {
            updater::cleanup_old();
            updater::remove_leftover_downloads();
            return 0;
        }
        if (role == "download" && argc == 3) {
            updater::ClientOptions options;
            options.transfer = [](const std::string&, long, const std::function<void(std::string_view)>& consume) {
                consume(downloaded_body());
            };
            const updater::UpdateInfo info{"999.0.0", "https://updates.example.test/app", argv[2], "", ""};
            std::cout << updater::download(info, options).string() << std::endl;
            return 0;
        }
        if (role == "apply" && (argc == 3 || argc == 4)) {
            leak_a_handle();
            set_env(PREDECESSOR_ENV, own_pid());
            updater::SwapOptions options;
            if (argc == 4) {
                options.handover_timeout = std::chrono::milliseconds(std::stol(argv[3]));
            }
            updater::apply_and_restart(argv[2], options);
            std::cout << "OK" << std::endl;
            return 0;
        }
    } catch (const updater::UpdateError& e) {
        std::cout << "UpdateError: " << e.what() << std::endl;
        return 2;
    } catch (const std::exception& e) {
        std::cout << "Error: " << e.what() << std::endl;
        return 3;
    }
    std::cerr << "usage: swap_helper [apply <new file> [<time-out ms>] | cleanup | download <sha256>]"
              << std::endl;
    return 64;
}
