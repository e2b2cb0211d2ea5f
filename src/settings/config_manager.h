// The settings document `config.json` and where the program keeps its own files.
// Every read and every save passes the whole document through `sanitize`, so the rest of the
// program can trust any `Config` it is given: values are repaired, never rejected.
// Called on the GUI thread (load, save); `sanitize`, `_sanitize_job` and `new_job_id` are pure
// and may be called from any thread. The controller shares the current `Config` with other
// threads only as a whole, immutable value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace strandkeep {

// One source folder of a job and the name of its copy inside the destination.
struct JobSource {
    std::string path;
    std::string alias;
    bool operator==(const JobSource&) const = default;
};

// One backup job.
struct Job {
    std::string id;
    std::string name;
    std::string destination;
    std::vector<std::string> exclude;
    int retention_days = 90;
    std::vector<JobSource> sources;
    bool operator==(const Job&) const = default;
};

// The whole settings document; members in the file's key order.
struct Config {
    std::vector<Job> jobs;
    bool schedule_enabled = true;
    int schedule_hour = 12;
    int schedule_minute = 0;
    bool catch_up_missed = true;
    int catch_up_delay_minutes = 5;
    int retention_days = 90;
    bool start_backup_on_launch = false;
    bool autostart_enabled = true;
    bool verify_hash = false;
    bool update_enabled = true;
    std::string update_url;  // DEFAULT_CONFIG has WEBSITE_URL + "/strandkeep/version.json"
    bool update_auto_install = true;
    int update_check_hours = 6;
    int update_window_start = 3;
    int update_window_end = 5;
    std::string admin_password;
    std::string language = "en";
    bool operator==(const Config&) const = default;
};

namespace config_manager {

// Folder of the running executable; config.json, history.db and strandkeep.log live there.
const std::filesystem::path& BASE_DIR();
// Folder of the files shipped with the program (holds assets/); the same as BASE_DIR.
const std::filesystem::path& RESOURCE_DIR();
std::filesystem::path CONFIG_PATH();
std::filesystem::path DB_PATH();
std::filesystem::path LOG_PATH();

// Points BASE_DIR and RESOURCE_DIR at another folder. Tests only; call before anything reads them.
void set_base_dir_for_tests(const std::filesystem::path& folder);

// The document with every key at its default.
const Config& DEFAULT_CONFIG();

// The document as JSON: all eighteen keys in the file's order, jobs in theirs.
nlohmann::ordered_json to_json(const Config& config);
nlohmann::ordered_json to_json(const Job& job);

// A new, sanitized document from any JSON value (a non-object gives the defaults).
Config sanitize(const nlohmann::json& config);
// Re-sanitizes a typed document (the windows hand in edited copies).
Config sanitize(const Config& config);

// A sanitized job, or nothing when `raw` is not a JSON object.
std::optional<Job> _sanitize_job(const nlohmann::json& raw);

// A text usable as one folder name.
std::string _safe_alias(const std::string& name);

// "job-" followed by 12 lower-case hexadecimal digits (48 random bits).
std::string new_job_id();

// The first job with this id, or nothing.
std::optional<Job> find_job(const Config& config, const std::string& job_id);

// Reads CONFIG_PATH, creating it with the defaults when it is missing; never fails.
Config load_config();

// Sanitizes and writes CONFIG_PATH. Throws std::filesystem::filesystem_error when writing fails.
void save_config(const Config& config);

// Writes `data` to path + ".tmp" and renames it over `path` in one step. Throws on failure.
void _atomic_write_json(const std::filesystem::path& path, const nlohmann::ordered_json& data);

// Moves an unreadable settings file aside as path + ".broken"; never fails.
void _keep_broken(const std::filesystem::path& path);

// The two conversion rules for hand-edited values.
bool truth_value(const nlohmann::json& value);
std::optional<std::int64_t> integer_value(const nlohmann::json& value);

namespace detail {

// Whether paths follow Windows rules (drive letters, shares, both separators).
#ifdef _WIN32
inline constexpr bool WINDOWS_PATHS = true;
#else
inline constexpr bool WINDOWS_PATHS = false;
#endif

// Folder of the running executable (the working folder when the system cannot tell).
std::filesystem::path executable_folder();

// The last component of a path, judged by its text alone: separators unified, a trailing
// separator dropped, "." and ".." resolved. Empty for a root ("/", "C:\\", "\\\\server\\share").
std::string last_path_component(const std::string& path, bool windows_rules);

}  // namespace detail

}  // namespace config_manager
}  // namespace strandkeep
