#include "update/update_swap.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string_view>
#include <system_error>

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

// Starts `exe` without arguments in the current folder, inheriting no handles.
// Gives the failure, or an empty code.
[[maybe_unused]] std::error_code start_process(const fs::path& exe,
                                               const Environment& environment) {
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
    CloseHandle(process.hProcess);
    return {};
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

// Starts `exe` without arguments in the current folder, in a session of its own (so that it
// outlives this process and its terminal), with no descriptor but the standard three, default
// signal handling and no blocked signals. Gives the failure, or an empty code.
[[maybe_unused]] std::error_code start_process(const fs::path& exe,
                                               const Environment& environment) {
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
    return failed ? std::error_code(failed, std::generic_category()) : std::error_code{};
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

bool apply_and_restart(const fs::path& new_file) {
#ifndef STRANDKEEP_PACKAGED
    (void)new_file;
    throw UpdateError("Automatic replacement is not supported when running from source.");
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

    move_or_throw(exe, old, false);  // a failure here has changed nothing: it goes out as it is

    error = file_io::rename(new_file, exe, true);
    std::string failure = error ? system_text(error, new_file, exe) : std::string();
#ifndef _WIN32
    if (!error) {
        error = copy_permissions(old, exe);
        failure = error ? system_text(error, exe) : std::string();
    }
#endif
    if (error) {
        move_or_throw(old, exe, true);
        throw UpdateError("Could not put the new version in place: " + failure);
    }

    Environment environment = _clean_child_env();
    std::erase_if(environment, [](const auto& entry) { return entry.first == SUCCESSOR_ENV; });
    environment.emplace_back(SUCCESSOR_ENV, "1");
    error = start_process(exe, environment);
    if (error) {
        move_or_throw(exe, new_file, false);
        move_or_throw(old, exe, true);
        throw UpdateError("Could not start the new version: " + system_text(error, exe));
    }

    log()->info("Update applied. Starting the new process and exiting.");
    return true;
#endif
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
