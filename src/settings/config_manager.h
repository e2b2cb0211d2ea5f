// Where the program keeps its own files, and the settings file `config.json`: loading it
// (creating it with the defaults when missing, keeping an unreadable one aside) and saving it.
// Every read and every save passes the whole document through `sanitize`, so the rest of the
// program can trust any `Config` it is given. The document's shape lives in config_document,
// its repair rules in config_sanitize; their names are reachable here as well.
// Called on the GUI thread (load, save); the paths may be read from any thread. The controller
// shares the current `Config` with other threads only as a whole, immutable value.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "settings/config_document.h"
#include "settings/config_sanitize.h"
#include "settings/config_values.h"

namespace strandkeep::config_manager {

using config_document::DEFAULT_CONFIG;
using config_document::find_job;
using config_document::to_json;
using config_sanitize::_safe_alias;
using config_sanitize::_sanitize_job;
using config_sanitize::new_job_id;
using config_sanitize::renew_duplicate_ids;
using config_sanitize::sanitize;
using config_values::integer_value;
using config_values::truth_value;

// Where a build keeps its files. The portable layout keeps everything beside the executable (a
// copy that was unpacked or that updates itself); the system layout is that of a copy installed
// by the system's package manager, whose own folder belongs to the system: the settings go to the
// user's XDG config folder, the history and the log to the XDG state folder, and the images are
// read from the shared data folder the build names.
enum class Layout { portable, system };

// The layout this build keeps (the CMake option STRANDKEEP_SYSTEM_LAYOUT), fixed when it is built.
Layout build_layout();

// The folder name of the system layout inside the XDG folders and the shared data folder.
inline constexpr const char* SYSTEM_FOLDER_NAME = "quorvex-strandkeep";

// The program's folders.
struct Folders {
    std::filesystem::path config;     // config.json
    std::filesystem::path state;      // history.db, strandkeep.log
    std::filesystem::path resources;  // assets/
    bool operator==(const Folders&) const = default;
};

// What the folders are made from, as the process finds it.
struct Surroundings {
    std::string xdg_config_home;  // $XDG_CONFIG_HOME ("" when unset)
    std::string xdg_state_home;   // $XDG_STATE_HOME ("" when unset)
    std::filesystem::path home;
    std::filesystem::path executable_folder;
    // The system layout's shared data folder (/usr/share/quorvex-strandkeep for a package).
    std::filesystem::path shared_data;
};

// The folders of `layout`. Portable: the executable's folder for all three. System: an XDG
// variable that is unset, empty or not an absolute path counts as unset (the XDG rule), and
// ~/.config and ~/.local/state stand in; SYSTEM_FOLDER_NAME inside each.
Folders folders_for(Layout layout, const Surroundings& around);

// The folders of this process: `folders_for(build_layout(), ...)` with its environment, read once.
// In the system layout the config and state folders are created (0700, as the XDG rule asks)
// when missing; a failure is logged, and then shows when a file there is written.
const Folders& FOLDERS();
// The state folder: beside the executable in the portable layout.
const std::filesystem::path& BASE_DIR();
// Folder of the files shipped with the program (holds assets/).
const std::filesystem::path& RESOURCE_DIR();
std::filesystem::path CONFIG_PATH();
std::filesystem::path DB_PATH();
std::filesystem::path LOG_PATH();
// The SHA-256 of an update file that did not start and was rolled back (a single line).
std::filesystem::path UPDATE_ROLLED_BACK_PATH();

// Points all the folders at one other folder. Tests only; call before anything reads them.
void set_base_dir_for_tests(const std::filesystem::path& folder);

// The settings as loaded, and whether the file was there but could not be read.
struct LoadedConfig {
    Config config;
    // Empty, or the system's reason (with the path) why an existing CONFIG_PATH could not be
    // read (permissions, another program holding it). The file is then left as it is and the
    // defaults are used: nothing may be saved over it until the program starts again.
    std::string unreadable;
};

// Reads CONFIG_PATH, creating it with the defaults when it is missing; never fails. A file that
// was read whole but is not a valid document is kept aside as ".broken". Jobs that share an id
// get new ones, and the file is saved at once so those ids last.
LoadedConfig load_config_checked();
// `load_config_checked().config`.
Config load_config();

// Sanitizes and writes CONFIG_PATH. Throws std::filesystem::filesystem_error when writing fails.
void save_config(const Config& config);

// Writes `data` to path + ".tmp" and renames it over `path` in one step. Throws on failure.
void _atomic_write_json(const std::filesystem::path& path, const nlohmann::ordered_json& data);

// Moves an unreadable settings file aside as path + ".broken"; never fails.
void _keep_broken(const std::filesystem::path& path);

namespace detail {

// Folder of the running executable (the working folder when the system cannot tell).
std::filesystem::path executable_folder();

// Creates each of the config and state folders that is missing, and the missing folders above
// it, with mode 0700; folders already there keep their mode. Failures are logged.
void create_private_folders(const Folders& folders);

}  // namespace detail

}  // namespace strandkeep::config_manager
