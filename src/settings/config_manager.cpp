#include "settings/config_manager.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/file_io.h"
#include "base/json_file.h"
#include "base/logging.h"
#include "base/path_text.h"
#include "settings/config_text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace strandkeep::config_manager {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using config_text::printable;

namespace {

spdlog::logger& log() {
    static const auto logger = logging::get("config_manager");
    return *logger;
}

// The current base folder. Every folder ever handed out stays alive in `held`, so references
// returned by BASE_DIR() stay valid even when a test points the base elsewhere later.
struct BaseDirs {
    std::mutex mutex;
    std::deque<fs::path> held;
    std::atomic<const fs::path*> current{nullptr};
};

BaseDirs& base_dirs() {
    static BaseDirs dirs;
    return dirs;
}

const fs::path& current_base_dir() {
    BaseDirs& dirs = base_dirs();
    if (const fs::path* found = dirs.current.load(std::memory_order_acquire)) {
        return *found;
    }
    std::lock_guard lock(dirs.mutex);
    if (const fs::path* found = dirs.current.load(std::memory_order_acquire)) {
        return *found;
    }
    dirs.held.push_back(detail::executable_folder());
    dirs.current.store(&dirs.held.back(), std::memory_order_release);
    return dirs.held.back();
}

// The text of a file-system failure for the log: the system's description and the path.
std::string describe(const fs::filesystem_error& error) {
    std::string text = error.code().message();
    if (!error.path1().empty()) {
        text += ": " + path_text::to_text(error.path1());
    }
    return printable(text);
}

[[noreturn]] void fail_reading(const fs::path& path, std::error_code code) {
    throw fs::filesystem_error("cannot read file", path, code);
}

#ifdef _WIN32
std::string read_whole_file(const fs::path& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        fail_reading(path, {static_cast<int>(GetLastError()), std::system_category()});
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
            const std::error_code code{static_cast<int>(GetLastError()), std::system_category()};
            CloseHandle(file);
            fail_reading(path, code);
        }
        if (got == 0) {
            break;
        }
        bytes.append(buffer, got);
    }
    CloseHandle(file);
    return bytes;
}
#else
std::string read_whole_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail_reading(path, {errno, std::generic_category()});
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            ::close(fd);
            fail_reading(path, {error, std::generic_category()});
        }
        if (got == 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return bytes;
}
#endif

// The parsed settings file, or the reason it cannot be used as text.
struct ParsedFile {
    std::optional<Json> document;
    std::string error;
};

ParsedFile parse_settings_text(std::string bytes) {
    static constexpr std::string_view BOM = "\xEF\xBB\xBF";
    if (std::string_view(bytes).substr(0, BOM.size()) == BOM) {
        bytes.erase(0, BOM.size());
    }
    if (const auto bad = config_text::first_invalid_utf8(bytes)) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(bytes[*bad]));
        return {std::nullopt, "the file is not UTF-8 text: byte " + std::string(hex) + " at position " +
                                  std::to_string(*bad)};
    }
    try {
        return {Json::parse(bytes), {}};
    } catch (const Json::exception& e) {
        // Drop the library's "[json.exception.parse_error.101] " tag; keep its description.
        std::string text = e.what();
        if (!text.empty() && text.front() == '[') {
            const auto end = text.find("] ");
            if (end != std::string::npos) {
                text.erase(0, end + 2);
            }
        }
        return {std::nullopt, printable(text)};
    }
}

}  // namespace

namespace detail {

fs::path executable_folder() {
    const fs::path exe = file_io::executable_path();
    if (!exe.empty()) {
        return exe.parent_path();
    }
    // Without the executable's own name the working folder is the best remaining guess.
    std::error_code error;
    fs::path here = fs::current_path(error);
    return error ? fs::path(".") : here;
}

}  // namespace detail

const fs::path& BASE_DIR() { return current_base_dir(); }

const fs::path& RESOURCE_DIR() { return current_base_dir(); }

fs::path CONFIG_PATH() { return BASE_DIR() / "config.json"; }

fs::path DB_PATH() { return BASE_DIR() / "history.db"; }

fs::path LOG_PATH() { return BASE_DIR() / "strandkeep.log"; }

void set_base_dir_for_tests(const fs::path& folder) {
    BaseDirs& dirs = base_dirs();
    std::lock_guard lock(dirs.mutex);
    std::error_code error;
    fs::path absolute = fs::absolute(folder, error);
    dirs.held.push_back(error ? folder : absolute);
    dirs.current.store(&dirs.held.back(), std::memory_order_release);
}

void _atomic_write_json(const fs::path& path, const nlohmann::ordered_json& data) {
    json_file::atomic_write(path, data);
}

void _keep_broken(const fs::path& path) {
    fs::path kept = path;
    kept += ".broken";
    std::error_code error;
    fs::remove(kept, error);
    if (error) {
        return;
    }
    try {
        file_io::replace_file(path, kept);
    } catch (const fs::filesystem_error&) {
        return;
    }
    log().warn("The unreadable file was kept as {}", path_text::to_text(kept));
}

Config load_config() {
    const fs::path path = CONFIG_PATH();
    std::error_code missing_error;
    if (!fs::exists(path, missing_error) && !missing_error) {
        try {
            _atomic_write_json(path, to_json(DEFAULT_CONFIG()));
            log().info("Created {} with default settings.", path_text::to_text(path));
        } catch (const fs::filesystem_error& e) {
            log().error("Could not create the settings file: {}", describe(e));
        }
        return DEFAULT_CONFIG();
    }

    ParsedFile parsed;
    try {
        parsed = parse_settings_text(read_whole_file(path));
    } catch (const fs::filesystem_error& e) {
        parsed.error = describe(e);
    }
    if (!parsed.document) {
        log().error("The settings file could not be read ({}). Using defaults.", parsed.error);
        _keep_broken(path);
        return DEFAULT_CONFIG();
    }
    if (!parsed.document->is_object()) {
        _keep_broken(path);
        return DEFAULT_CONFIG();
    }
    return sanitize(*parsed.document);
}

void save_config(const Config& config) { _atomic_write_json(CONFIG_PATH(), to_json(sanitize(config))); }

}  // namespace strandkeep::config_manager
