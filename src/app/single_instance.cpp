#include "app/single_instance.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "base/logging.h"
#include "base/path_text.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace strandkeep::single_instance {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("single_instance"); }

#ifdef _WIN32
// The held mutex; never closed, the system releases it when the process ends.
HANDLE _handle = nullptr;
#else
// The open, locked lock file; never closed, the system releases the lock when the process ends.
int _handle = -1;
#endif

#ifndef _WIN32
// An error reported by the operating system's file services.
struct SystemError {
    std::string text;
};

// $XDG_CACHE_HOME when set and not empty, else ~/.cache; nothing when no home folder is known.
std::optional<std::filesystem::path> cache_folder() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg != nullptr && *xdg != '\0') {
        return path_text::from_text(xdg);
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') {
        return path_text::from_text(home) / ".cache";
    }
    if (const passwd* user = getpwuid(getuid()); user != nullptr && user->pw_dir != nullptr) {
        return path_text::from_text(user->pw_dir) / ".cache";
    }
    return std::nullopt;
}

// Creates the folder, opens and locks the file. Throws SystemError on a system error.
int open_and_lock(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        throw SystemError{path_text::to_text(folder) + ": " + error.message()};
    }
    const auto lock_path = folder / (std::string(NAME) + ".lock");
    const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw SystemError{path_text::to_text(lock_path) + ": " + std::strerror(errno)};
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int cause = errno;
        ::close(fd);
        throw SystemError{path_text::to_text(lock_path) + ": " + std::strerror(cause)};
    }
    return fd;
}
#endif

}  // namespace

#ifdef _WIN32

bool _acquire_windows() {
    // NAME is plain ASCII, so widening it character by character is exact.
    const std::string narrow = std::string("Local\\") + NAME;
    const std::wstring name(narrow.begin(), narrow.end());
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    if (mutex == nullptr) {
        log()->debug("Could not create the single-instance lock; continuing anyway.");
        return true;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return false;
    }
    _handle = mutex;
    return true;
}

#else

bool _acquire_posix() {
    try {
        const auto folder = cache_folder();
        if (!folder) {
            log()->debug("No home folder is known; running without the single-instance lock.");
            return true;
        }
        _handle = open_and_lock(*folder);
        return true;
    } catch (const SystemError& error) {
        // Held by another copy, or the cache folder or the lock file cannot be made: either
        // way another start must not go on (it could not tell a second copy from a first).
        log()->debug("Single-instance lock not taken: {}", error.text);
        return false;
    } catch (const std::exception& error) {
        log()->debug("Could not set up the single-instance lock ({}); continuing anyway.",
                     error.what());
        return true;
    }
}

#endif

bool acquire() {
#if defined(_WIN32)
    return _acquire_windows();
#elif defined(__linux__)
    return _acquire_posix();
#else
    return true;
#endif
}

bool acquire_waiting(std::chrono::milliseconds limit, std::chrono::milliseconds step) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (acquire()) {
            return true;
        }
        if (std::chrono::steady_clock::now() + step > deadline) {
            return false;
        }
        std::this_thread::sleep_for(step);
    }
}

}  // namespace strandkeep::single_instance
