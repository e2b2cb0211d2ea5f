// The settings document's shape: the typed `Config` with its jobs and sources, every key's
// default, and the document's JSON form in the file's fixed key order.
// Thread-safe: plain values and pure functions; `DEFAULT_CONFIG` is built once, on first use.
#pragma once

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

namespace config_document {

// The document with every key at its default.
const Config& DEFAULT_CONFIG();

// The document as JSON: all eighteen keys in the file's order, jobs in theirs.
nlohmann::ordered_json to_json(const Config& config);
nlohmann::ordered_json to_json(const Job& job);

// The first job with this id, or nothing.
std::optional<Job> find_job(const Config& config, const std::string& job_id);

}  // namespace config_document
}  // namespace strandkeep
