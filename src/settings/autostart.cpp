#include "settings/autostart.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "base/file_io.h"
#include "base/logging.h"
#include "base/path_text.h"
#include "base/user_registry.h"

#ifdef _WIN32
#include <windows.h>
#elif defined(__linux__)
#include <pwd.h>
#include <unistd.h>

#include <vector>
#endif

namespace strandkeep::autostart {
namespace fs = std::filesystem;
namespace {

spdlog::logger& log() {
    static const auto logger = logging::get("autostart");
    return *logger;
}

// The words the error lines use for a state.
const char* state_word(bool on) { return on ? "True" : "False"; }

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(blanks);
    // Blank-only text has to leave here: substr starting at npos would throw std::out_of_range.
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    // Only A to Z change. The bytes of a non-ASCII UTF-8 letter pass through, so paths that differ
    // in the case of such a letter count as different.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return lower;
}

// Throwing on an empty path keeps a command of two bare quotes out of the registration; `apply`
// catches the exception and logs its text.
fs::path known_executable() {
    fs::path executable = _executable_path();
    if (executable.empty()) {
        throw std::runtime_error("The path of the running program cannot be read.");
    }
    return executable;
}

#ifdef _WIN32
constexpr const wchar_t* RUN_KEY_W = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* VALUE_NAME_W = L"QuorvexStrandkeep";

[[noreturn]] void fail_registry(user_registry::Status status) {
    throw std::runtime_error(user_registry::error_text(status) + ": HKEY_CURRENT_USER\\" + RUN_KEY);
}
#endif

#ifdef __linux__
fs::path home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) {
        return path_text::from_text(home);
    }
    // The strings of `entry`, `pw_dir` among them, lie inside this buffer, so the path must be
    // built before it goes.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A return of 0 with `found` still null means the user has no entry, so both need testing.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir) {
        return path_text::from_text(found->pw_dir);
    }
    return {};
}

[[noreturn]] void fail_file(int error, const fs::path& path) {
    throw std::runtime_error(std::generic_category().message(error) + ": " +
                             path_text::to_text(path));
}

// One argument of an Exec line: quoted, with the characters that stay special inside quotes
// escaped, then escaped once more as a desktop-entry string value (backslashes, control
// characters) and with '%' doubled so that it is not read as a field code.
std::string exec_argument(const std::string& argument) {
    // Two passes, whose order matters because a reader undoes the string escapes first and the
    // quoting second. The name a$b becomes "a\$b" and then "a\\$b"; a single backslash ends up as
    // four.
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (char c : quoted) {
        switch (c) {
            case '\\': value += "\\\\"; break;
            case '\n': value += "\\n"; break;
            case '\t': value += "\\t"; break;
            case '\r': value += "\\r"; break;
            case '%': value += "%%"; break;
            default: value += c;
        }
    }
    return value;
}
#endif

}  // namespace

bool is_supported() {
#if defined(_WIN32) || defined(__linux__)
    return true;
#else
    return false;
#endif
}

fs::path _executable_path() { return file_io::executable_path(); }

// `_win_set` builds the same quoted form from the wide path. The two must stay alike, or `sync`
// would see a difference and register again at every start.
std::string _target() { return "\"" + path_text::to_text(_executable_path()) + "\""; }

bool _same_command(const std::string& registered, const std::string& target) {
    return ascii_lower(trimmed(registered)) == ascii_lower(trimmed(target));
}

#ifdef _WIN32
std::string _win_get() {
    const auto command = user_registry::read_text(RUN_KEY_W, VALUE_NAME_W);
    return command ? path_text::to_text(fs::path(*command)) : "";
}

void _win_set(bool enabled) {
    const user_registry::Status status =
        enabled ? user_registry::write_text(RUN_KEY_W, VALUE_NAME_W, L"\"" + known_executable().wstring() + L"\"",
                                            /*create_key=*/true)
                : user_registry::delete_value(RUN_KEY_W, VALUE_NAME_W);
    if (status != ERROR_SUCCESS) {
        fail_registry(status);
    }
}
#elif defined(__linux__)
fs::path _linux_path() {
    fs::path config_home;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
        config_home = path_text::from_text(xdg);
    } else {
        const fs::path home = home_folder();
        if (home.empty()) {
            return {};
        }
        config_home = home / ".config";
    }
    return config_home / "autostart" / DESKTOP_FILE;
}

std::string _desktop_entry(const fs::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quorvex Strandkeep\n"
           "Exec=" + exec_argument(path_text::to_text(executable)) + "\n"
           "X-GNOME-Autostart-enabled=true\n"
           "Terminal=false\n";
}

void _linux_set(bool enabled) {
    const fs::path path = _linux_path();
    if (!enabled) {
        if (!path.empty()) {
            file_io::remove_file(path);  // a missing file, or any other failure, is ignored
        }
        return;
    }
    if (path.empty()) {
        throw std::runtime_error("The home folder is not known: HOME is not set.");
    }
    // Built before the folders are made, so an unknown executable leaves the disk as it was.
    const std::string content = _desktop_entry(known_executable());
    if (const std::error_code error = file_io::create_folders(path.parent_path())) {
        fail_file(error.value(), path.parent_path());
    }
    try {
        file_io::write_whole_file(path, content);
    } catch (const fs::filesystem_error& failure) {
        fail_file(failure.code().value(), path);
    }
}
#endif

bool is_enabled() {
#ifdef _WIN32
    return !_win_get().empty();
#elif defined(__linux__)
    const fs::path path = _linux_path();
    std::error_code error;
    return !path.empty() && file_io::target_status(path, error).kind != file_io::Kind::missing;
#else
    return false;
#endif
}

bool apply(bool enabled) {
    if (!is_supported()) {
        return false;
    }
    try {
#ifdef _WIN32
        _win_set(enabled);
#elif defined(__linux__)
        _linux_set(enabled);
#endif
    } catch (const std::exception& failure) {
        log().error("[ERROR] Could not change the start-with-Windows setting: {}", failure.what());
        return false;
    }
    // Reading back catches what a setter keeps quiet about: a desktop file that could not be
    // deleted raises nothing, but leaves `state` true against a wanted false.
    const bool state = is_enabled();
    if (state != enabled) {
        log().error("[ERROR] Start-with-Windows is still {} after trying to set it to {}.",
                    state_word(state), state_word(enabled));
        return false;
    }
    log().info("Start with the system: {}", enabled ? "on" : "off");
    return true;
}

void sync(const Config& config) {
    const bool wanted = config.autostart_enabled;
    if (!is_supported()) {
        return;
    }
    if (!wanted) {
        // Asking first avoids a needless removal and an "off" line in the log at every start.
        if (is_enabled()) {
            apply(false);
        }
        return;
    }
#ifdef _WIN32
    // A value that points elsewhere (the program was moved, or the installer registered another
    // path) would silently stop the program from starting: register the running executable.
    if (!_same_command(_win_get(), _target())) {
        // A missing value lands here as well: `_win_get` then gives "", which cannot equal a
        // target that holds at least its two quotes. `apply` logs its own failures, so its result
        // is not used.
        log().info("Re-registering start-with-Windows (path changed).");
        apply(true);
    }
#else
    // An existing desktop file is left as it is, whatever it holds: it may carry the user's own
    // edits.
    if (!is_enabled()) {
        apply(true);
    }
#endif
}

}  // namespace strandkeep::autostart
