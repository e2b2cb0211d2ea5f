#include "update/update_swap.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/file_io.h"
#include "base/logging.h"
#include "base/path_text.h"
#include "update/update_check.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace strandkeep::update_swap {
namespace fs = std::filesystem;
using update_check::UpdateError;

namespace {

[[maybe_unused]] auto log() {
    return logging::get("updater");
}

// The operating system's description of a failure with the path(s) concerned.
[[maybe_unused]] std::string system_text(const std::error_code& error, const fs::path& path) {
    return file_io::error_text(error) + ": " + path_text::to_text(path);
}
[[maybe_unused]] std::string system_text(const std::error_code& error, const fs::path& from,
                                         const fs::path& to) {
    return file_io::error_text(error) + ": " + path_text::to_text(from) + " -> " +
           path_text::to_text(to);
}

[[maybe_unused]] bool says_missing(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory;
}

// A plain rename inside the executable's folder, never a copy, whose failure goes to the caller
// as the system's error. `replace` lets it take the place of an existing file.
[[maybe_unused]] void move_or_throw(const fs::path& from, const fs::path& to, bool replace) {
    if (const std::error_code error = file_io::rename(from, to, replace)) {
        throw fs::filesystem_error("cannot rename", from, to, error);
    }
}

#ifdef _WIN32
std::wstring widen(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                        length);
    return wide;
}

std::string narrow(std::wstring_view wide) {
    if (wide.empty()) {
        return {};
    }
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length,
                        nullptr, nullptr);
    return text;
}

Environment current_environment() {
    Environment entries;
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) {
        return entries;
    }
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
        const std::wstring_view text(entry);
        // Names may begin with "=" (the per-drive folders, "=C:"): look for "=" after the first.
        const auto equals = text.find(L'=', 1);
        if (equals == std::wstring_view::npos) {
            continue;
        }
        entries.emplace_back(narrow(text.substr(0, equals)), narrow(text.substr(equals + 1)));
    }
    FreeEnvironmentStringsW(block);
    return entries;
}

// A started new version, watched until it shows its sign of life.
struct Process {
    HANDLE handle = nullptr;
};

// Starts `exe` without arguments in the current folder, inheriting no handles.
// Gives the failure, or an empty code.
[[maybe_unused]] std::error_code start_process(const fs::path& exe, const Environment& environment,
                                               Process& started) {
    // Windows expects the block sorted by name, ordinally without regard to case: names are
    // compared upper-cased, so "_" sorts after the letters.
    std::vector<std::pair<std::wstring, std::wstring>> sorted;
    for (const auto& [name, value] : environment) {
        sorted.emplace_back(widen(name), widen(value));
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return CompareStringOrdinal(a.first.data(), static_cast<int>(a.first.size()),
                                    b.first.data(), static_cast<int>(b.first.size()),
                                    TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& [name, value] : sorted) {
        block += name + L"=" + value;
        block += L'\0';
    }
    block += L'\0';
    std::wstring command_line = L"\"" + exe.wstring() + L"\"";
    // No standard handles either: without these, the new process would get copies of this
    // one's standard handles even though it inherits nothing else. Detached from this
    // process's console, so that it outlives it.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = nullptr;
    startup.hStdError = nullptr;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS,
                        block.data(), nullptr, &startup, &process)) {
        return std::error_code(static_cast<int>(GetLastError()), std::system_category());
    }
    CloseHandle(process.hThread);
    started.handle = process.hProcess;
    return {};
}

[[maybe_unused]] bool has_ended(const Process& process) {
    return WaitForSingleObject(process.handle, 0) == WAIT_OBJECT_0;
}

// Ends a new version that stayed silent, and waits until its file is no longer in use.
[[maybe_unused]] void end_process(const Process& process) {
    TerminateProcess(process.handle, 1);
    WaitForSingleObject(process.handle, 5000);
}

[[maybe_unused]] void release(Process& process) {
    if (process.handle != nullptr) {
        CloseHandle(process.handle);
        process.handle = nullptr;
    }
}

void unset_env(const char* name) {
    // The process's block (which the swap passes on) and the C runtime's copy (getenv).
    SetEnvironmentVariableW(widen(name).c_str(), nullptr);
    _putenv_s(name, "");
}
#else
Environment current_environment() {
    Environment entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        entries.emplace_back(std::string(text.substr(0, equals)),
                             std::string(text.substr(equals + 1)));
    }
    return entries;
}

// A started new version, watched until it shows its sign of life.
struct Process {
    pid_t pid = 0;
    bool reaped = false;
};

// Starts `exe` without arguments in the current folder, in a session of its own (so that it
// outlives this process and its terminal), with no descriptor but the standard three, default
// signal handling and no blocked signals. Gives the failure, or an empty code.
[[maybe_unused]] std::error_code start_process(const fs::path& exe, const Environment& environment,
                                               Process& started) {
    std::vector<std::string> entries;
    entries.reserve(environment.size());
    for (const auto& [name, value] : environment) {
        entries.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& entry : entries) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string program = exe.string();
    char* argv[] = {program.data(), nullptr};

    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    pid_t child = 0;
    const int failed =
        posix_spawn(&child, program.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed) {
        return std::error_code(failed, std::generic_category());
    }
    started.pid = child;
    return {};
}

// Whether the new version has ended; one that has is reaped here. A child this process cannot
// wait for (ECHILD: reaped elsewhere) has ended too.
[[maybe_unused]] bool has_ended(Process& process) {
    if (process.reaped) {
        return true;
    }
    int status = 0;
    const pid_t ended = ::waitpid(process.pid, &status, WNOHANG);
    process.reaped = ended == process.pid || (ended < 0 && errno == ECHILD);
    return process.reaped;
}

// Ends a new version that stayed silent, so that it cannot take over later.
[[maybe_unused]] void end_process(Process& process) {
    if (!has_ended(process)) {
        ::kill(process.pid, SIGKILL);
        int status = 0;
        ::waitpid(process.pid, &status, 0);
        process.reaped = true;
    }
}

// A new version that runs on is left to itself: it outlives this process.
[[maybe_unused]] void release(Process& /*process*/) {}

void unset_env(const char* name) {
    ::unsetenv(name);
}

// The new executable gets the permission bits of the one it replaces, and may always be run.
[[maybe_unused]] std::error_code copy_permissions(const fs::path& from, const fs::path& to) {
    const unsigned bits = file_io::permission_bits(from).value_or(0755);
    return file_io::set_permission_bits(to, bits | 0111);
}
#endif

}  // namespace

fs::path current_exe() {
    fs::path exe = file_io::executable_path();
    if (exe.empty()) {
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                "cannot find the running executable");
    }
    return exe;
}

void cleanup_old() {
#ifdef STRANDKEEP_PACKAGED
    fs::path old;
    try {
        old = current_exe();
        old += ".old";
    } catch (const std::exception& e) {
        log()->debug("Could not remove previous version file (will retry next run): {}", e.what());
        return;
    }
    std::error_code error;
    if (file_io::target_status(old, error).kind != file_io::Kind::file) {
        return;
    }
    error = file_io::remove_file(old);
    if (!error) {
        log()->info("Removed previous version file: {}", path_text::to_text(old));
    } else if (!says_missing(error)) {
        log()->debug("Could not remove previous version file (will retry next run): {}",
                     system_text(error, old));
    }
#endif
}

#ifdef STRANDKEEP_PACKAGED
namespace {

// The file whose removal is the new version's sign of life, in the system's temporary folder
// (created only by this user, so nobody else can give the sign). Removed when the swap ends.
class HandoverFile {
  public:
    HandoverFile() {
        std::error_code error;
        file_io::File file =
            file_io::File::create_unique(fs::temp_directory_path(), "strandkeep_handover_", path_, error);
        if (file.ok()) {
            error = file.close();
        }
        if (error) {
            throw UpdateError("Could not prepare the hand-over to the new version: " + system_text(error, path_));
        }
    }
    ~HandoverFile() { (void)file_io::remove_if_present(path_); }
    HandoverFile(const HandoverFile&) = delete;
    HandoverFile& operator=(const HandoverFile&) = delete;

    const fs::path& path() const { return path_; }
    // Whether the new version has removed the file. A look that fails for another reason is
    // no sign.
    bool given() const {
        std::error_code error;
        return file_io::status(path_, error).kind == file_io::Kind::missing && says_missing(error);
    }

  private:
    fs::path path_;
};

// Waits for the sign of life; gives up when the process ends without it, or at the time-out.
bool wait_for_sign(const HandoverFile& sign, Process& process, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (sign.given()) {
            return true;
        }
        // It may have given the sign just before it ended.
        if (has_ended(process) || std::chrono::steady_clock::now() >= deadline) {
            return sign.given();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Gives the file at `from` the permission bits of `model` plus execute for everyone, and puts it
// on the device: it must be complete and runnable the moment it takes the executable's name.
std::error_code prepare_new_file([[maybe_unused]] const fs::path& model, const fs::path& from) {
#ifndef _WIN32
    if (const std::error_code error = copy_permissions(model, from)) {
        return error;
    }
#endif
    return file_io::flush_file(from);
}

#ifdef _WIN32
// A running program's file cannot be replaced here, only renamed: it moves to `old`, and the new
// file takes its name right after. Between the two renames no file is at `exe`.
void keep_running_as_old(const fs::path& exe, const fs::path& old) {
    if (const std::error_code error = file_io::rename_durably(exe, old, false)) {
        throw fs::filesystem_error("cannot rename", exe, old, error);
    }
}
// Puts the running version back after a failed put-in-place.
void undo_keep(const fs::path& exe, const fs::path& old) {
    if (const std::error_code error = file_io::rename_durably(old, exe, true)) {
        throw fs::filesystem_error("cannot rename", old, exe, error);
    }
}
#else
// The running file gets a second name, `old`; `exe` keeps it until the new file replaces it.
void keep_running_as_old(const fs::path& exe, const fs::path& old) {
    if (const std::error_code error = file_io::hard_link(exe, old)) {
        throw fs::filesystem_error("cannot link", exe, old, error);
    }
}
// The executable was never moved: only the second name goes.
void undo_keep(const fs::path& /*exe*/, const fs::path& old) {
    if (const std::error_code error = file_io::remove_file(old)) {
        throw fs::filesystem_error("cannot remove", old, error);
    }
}
#endif

// Puts the previous version back at `exe` in one step, over the new one.
void put_old_back(const fs::path& exe, const fs::path& old) {
    if (const std::error_code error = file_io::rename_durably(old, exe, true)) {
        throw fs::filesystem_error("cannot rename", old, exe, error);
    }
}

// After a failed start: the new file goes back to its own path and the previous version to
// `exe`. On POSIX the new file gets its name back as a second link first, so `exe` always holds
// a file.
void undo_swap(const fs::path& exe, const fs::path& old, const fs::path& new_file) {
#ifdef _WIN32
    move_or_throw(exe, new_file, false);
#else
    (void)file_io::hard_link(exe, new_file);  // without it the download is lost, nothing more
#endif
    put_old_back(exe, old);
}

}  // namespace
#endif

bool apply_and_restart(const fs::path& new_file, [[maybe_unused]] const SwapOptions& options) {
#ifndef STRANDKEEP_PACKAGED
    (void)new_file;
    throw UpdateError(RUN_FROM_SOURCE_TEXT);
#else
    const fs::path exe = current_exe();
    fs::path old = exe;
    old += ".old";
    std::error_code error;

    if (file_io::exists(old)) {
        error = file_io::remove_if_present(old);
        if (error) {
            throw UpdateError("Could not remove the previous version file: " +
                              system_text(error, old));
        }
    }
    const HandoverFile sign;

    // Prepared before anything is renamed, so that a failure here changes nothing; reported as
    // the move it stops.
    error = prepare_new_file(exe, new_file);
    if (error) {
        throw UpdateError("Could not put the new version in place: " + system_text(error, new_file, exe));
    }
    keep_running_as_old(exe, old);  // a failure here has changed nothing: it goes out as it is
    error = file_io::rename_durably(new_file, exe, true);
    if (error) {
        undo_keep(exe, old);
        throw UpdateError("Could not put the new version in place: " + system_text(error, new_file, exe));
    }

    Environment environment = _clean_child_env();
    std::erase_if(environment, [](const auto& entry) {
        return entry.first == SUCCESSOR_ENV || entry.first == HANDOVER_ENV;
    });
    environment.emplace_back(SUCCESSOR_ENV, "1");
    environment.emplace_back(HANDOVER_ENV, path_text::to_text(sign.path()));
    Process process;
    error = start_process(exe, environment, process);
    if (error) {
        undo_swap(exe, old, new_file);
        throw UpdateError("Could not start the new version: " + system_text(error, exe));
    }
    const bool started = wait_for_sign(sign, process, options.handover_timeout);
    if (!started) {
        end_process(process);
    }
    release(process);
    if (!started) {
        put_old_back(exe, old);
        log()->warn(NOT_STARTED_TEXT);
        throw NewVersionDidNotStart();
    }

    log()->info("Update applied. Starting the new process and exiting.");
    return true;
#endif
}

void announce_start() {
    const char* value = std::getenv(HANDOVER_ENV);
    if (value == nullptr || *value == '\0') {
        return;
    }
    const fs::path sign = path_text::from_text(value);
    unset_env(HANDOVER_ENV);
    if (const std::error_code error = file_io::remove_file(sign)) {
        log()->warn("Could not tell the previous version that this one started: {}", system_text(error, sign));
    }
}

Environment _clean_child_env() {
    // The packaged build is a plain executable, not a self-unpacking one: no unpacker sets
    // variables that would point a child at this process's unpack folder, so none are left out
    // here. The library paths are still restored when a launcher saved the user's own values.
    Environment environment = current_environment();
    for (const std::string name : {"LD_LIBRARY_PATH", "DYLD_LIBRARY_PATH"}) {
        const std::string saved_name = name + "_ORIG";
        const auto saved =
            std::find_if(environment.begin(), environment.end(),
                         [&](const auto& entry) { return entry.first == saved_name; });
        if (saved == environment.end()) {
            continue;
        }
        const std::string user_value = saved->second;
        environment.erase(saved);
        std::erase_if(environment, [&](const auto& entry) { return entry.first == name; });
        environment.emplace_back(name, user_value);
    }
    return environment;
}

}  // namespace strandkeep::update_swap
