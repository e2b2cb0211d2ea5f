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

// Folder of the running executable; config.json, history.db and strandkeep.log live there.
const std::filesystem::path& BASE_DIR();
// Folder of the files shipped with the program (holds assets/); the same as BASE_DIR.
const std::filesystem::path& RESOURCE_DIR();
std::filesystem::path CONFIG_PATH();
std::filesystem::path DB_PATH();
std::filesystem::path LOG_PATH();
// The SHA-256 of an update file that did not start and was rolled back (a single line).
std::filesystem::path UPDATE_ROLLED_BACK_PATH();

// Points BASE_DIR and RESOURCE_DIR at another folder. Tests only; call before anything reads them.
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

}  // namespace detail

}  // namespace strandkeep::config_manager
