#include "settings/config_manager.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/file_io.h"
#include "base/json_file.h"
#include "base/logging.h"
#include "base/path_text.h"
#include "settings/config_text.h"

namespace strandkeep::config_manager {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using config_text::printable;

namespace {

spdlog::logger& log() {
    static const auto logger = logging::get("config_manager");
    return *logger;
}

// The current folders. Every set ever handed out stays alive in `held`, so references returned
// by FOLDERS() stay valid even when a test points the folders elsewhere later.
struct FolderSets {
    std::mutex mutex;
    std::deque<Folders> held;
    std::atomic<const Folders*> current{nullptr};
};

FolderSets& folder_sets() {
    static FolderSets sets;
    return sets;
}

std::string environment_text(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

Surroundings process_surroundings() {
    Surroundings around;
    around.executable_folder = detail::executable_folder();
    if (build_layout() == Layout::system) {
        around.xdg_config_home = environment_text("XDG_CONFIG_HOME");
        around.xdg_state_home = environment_text("XDG_STATE_HOME");
        around.home = file_io::home_folder();
#ifdef STRANDKEEP_RESOURCE_DIR
        around.shared_data = path_text::from_text(STRANDKEEP_RESOURCE_DIR);
#endif
    }
    return around;
}

const Folders& current_folders() {
    FolderSets& sets = folder_sets();
    if (const Folders* found = sets.current.load(std::memory_order_acquire)) {
        return *found;
    }
    std::lock_guard lock(sets.mutex);
    if (const Folders* found = sets.current.load(std::memory_order_acquire)) {
        return *found;
    }
    sets.held.push_back(folders_for(build_layout(), process_surroundings()));
    if (build_layout() == Layout::system) {
        detail::create_private_folders(sets.held.back());
    }
    sets.current.store(&sets.held.back(), std::memory_order_release);
    return sets.held.back();
}

// An XDG base folder: the variable's value when it is an absolute path, else `fallback`.
fs::path xdg_folder(const std::string& value, const fs::path& fallback) {
    fs::path given = path_text::from_text(value);
    return !value.empty() && given.is_absolute() ? given : fallback;
}

// A settings file is a few kilobytes; one that is far larger is broken, and is not read into
// memory as a whole.
constexpr std::size_t SETTINGS_MAX_BYTES = 64 * 1024 * 1024;

// The text of a file-system failure for the log: the system's description and the path.
std::string describe(const std::error_code& error, const fs::path& path) {
    std::string text = file_io::error_text(error);
    if (!path.empty()) {
        text += ": " + path_text::to_text(path);
    }
    return printable(text);
}

std::string describe(const fs::filesystem_error& error) {
    return describe(error.code(), error.path1());
}

// Whether a failed look at a path means that nothing is there, as std::filesystem takes it.
bool says_missing(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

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

void create_private_folders(const Folders& folders) {
    for (const fs::path* folder : {&folders.config, &folders.state}) {
        if (const std::error_code error = file_io::create_folders(*folder, 0700)) {
            log().error("Could not create the folder {} ({}). Check that it can be created, then start the "
                        "program again.",
                        path_text::to_text(*folder), file_io::error_text(error));
        }
    }
}

}  // namespace detail

Layout build_layout() {
#ifdef STRANDKEEP_SYSTEM_LAYOUT
    return Layout::system;
#else
    return Layout::portable;
#endif
}

Folders folders_for(Layout layout, const Surroundings& around) {
    if (layout == Layout::portable) {
        return {around.executable_folder, around.executable_folder, around.executable_folder};
    }
    return {xdg_folder(around.xdg_config_home, around.home / ".config") / SYSTEM_FOLDER_NAME,
            xdg_folder(around.xdg_state_home, around.home / ".local" / "state") / SYSTEM_FOLDER_NAME,
            around.shared_data};
}

const Folders& FOLDERS() { return current_folders(); }

const fs::path& BASE_DIR() { return current_folders().state; }

const fs::path& RESOURCE_DIR() { return current_folders().resources; }

fs::path CONFIG_PATH() { return current_folders().config / "config.json"; }

fs::path DB_PATH() { return BASE_DIR() / "history.db"; }

fs::path LOG_PATH() { return BASE_DIR() / "strandkeep.log"; }

fs::path UPDATE_ROLLED_BACK_PATH() { return BASE_DIR() / "update_rolled_back.txt"; }

void set_base_dir_for_tests(const fs::path& folder) {
    FolderSets& sets = folder_sets();
    std::lock_guard lock(sets.mutex);
    std::error_code error;
    fs::path absolute = fs::absolute(folder, error);
    const fs::path& chosen = error ? folder : absolute;
    sets.held.push_back({chosen, chosen, chosen});
    sets.current.store(&sets.held.back(), std::memory_order_release);
}

void _atomic_write_json(const fs::path& path, const nlohmann::ordered_json& data) {
    json_file::atomic_write(path, data);
}

void _keep_broken(const fs::path& path) {
    fs::path kept = path;
    kept += ".broken";
    if (file_io::remove_if_present(kept) || file_io::rename(path, kept, true)) {
        return;
    }
    log().warn("The unreadable file was kept as {}", path_text::to_text(kept));
}

LoadedConfig load_config_checked() {
    const fs::path path = CONFIG_PATH();
    std::error_code look_error;
    if (file_io::target_status(path, look_error).kind == file_io::Kind::missing &&
        says_missing(look_error)) {
        try {
            _atomic_write_json(path, to_json(DEFAULT_CONFIG()));
            log().info("Created {} with default settings.", path_text::to_text(path));
        } catch (const fs::filesystem_error& e) {
            log().error("Could not create the settings file: {}", describe(e));
        }
        return {DEFAULT_CONFIG(), {}};
    }

    ParsedFile parsed;
    std::error_code read_error;
    std::optional<std::string> bytes = file_io::read_whole_file(path, SETTINGS_MAX_BYTES, read_error);
    if (bytes) {
        parsed = parse_settings_text(std::move(*bytes));
    } else {
        parsed.error = describe(read_error, path);
    }
    if (!parsed.document) {
        log().error("The settings file could not be read ({}). Using defaults.", parsed.error);
        // Only a file whose content is known to be bad is moved aside; one that could not be
        // read (permissions, another program holding it) may be perfectly good.
        if (bytes || file_io::says_too_large(read_error)) {
            _keep_broken(path);
            return {DEFAULT_CONFIG(), {}};
        }
        return {DEFAULT_CONFIG(), parsed.error};
    }
    if (!parsed.document->is_object()) {
        _keep_broken(path);
        return {DEFAULT_CONFIG(), {}};
    }
    Config config = sanitize(*parsed.document);
    // Two jobs with one id cannot be told apart by the schedule or the editor; the renewed id
    // must be on disk before anything (a run, a marker) refers to it.
    if (renew_duplicate_ids(config.jobs) > 0) {
        try {
            save_config(config);
        } catch (const fs::filesystem_error& e) {
            log().error("Could not save the settings file: {}", describe(e));
        }
    }
    return {std::move(config), {}};
}

Config load_config() { return load_config_checked().config; }

void save_config(const Config& config) { _atomic_write_json(CONFIG_PATH(), to_json(sanitize(config))); }

}  // namespace strandkeep::config_manager
