/*
 * Builds the default settings and turns settings into JSON. An ordered_json keeps keys in the
 * order they are first assigned, so the order of the statements in both `to_json` functions is the
 * order in the file. Saving sends settings through this JSON into `sanitize`, which looks keys up
 * by the same names.
 */
#include "settings/config_document.h"

#include <utility>

#include "update/version.h"

namespace strandkeep::config_document {

const Config& DEFAULT_CONFIG() {
    static const Config defaults = [] {
        Config config;
        // The initialisers in `Config` supply the other defaults; this address is put together at
        // run time.
        config.update_url = std::string(version::WEBSITE_URL) + "/strandkeep/version.json";
        return config;
    }();
    return defaults;
}

nlohmann::ordered_json to_json(const Job& job) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = job.id;
    out["name"] = job.name;
    out["destination"] = job.destination;
    // Assigned before the loop so that a job without patterns still writes an empty list.
    out["exclude"] = nlohmann::ordered_json::array();
    for (const std::string& pattern : job.exclude) {
        out["exclude"].push_back(pattern);
    }
    out["retention_days"] = job.retention_days;
    out["sources"] = nlohmann::ordered_json::array();
    for (const JobSource& source : job.sources) {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["path"] = source.path;
        entry["alias"] = source.alias;
        out["sources"].push_back(std::move(entry));
    }
    return out;
}

// A new setting also needs an entry in the key tables of config_sanitize, or saving would put it
// back to its default.
nlohmann::ordered_json to_json(const Config& config) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["jobs"] = nlohmann::ordered_json::array();
    for (const Job& job : config.jobs) {
        out["jobs"].push_back(to_json(job));
    }
    out["schedule_enabled"] = config.schedule_enabled;
    out["schedule_hour"] = config.schedule_hour;
    out["schedule_minute"] = config.schedule_minute;
    out["catch_up_missed"] = config.catch_up_missed;
    out["catch_up_delay_minutes"] = config.catch_up_delay_minutes;
    out["retention_days"] = config.retention_days;
    out["start_backup_on_launch"] = config.start_backup_on_launch;
    out["autostart_enabled"] = config.autostart_enabled;
    out["verify_hash"] = config.verify_hash;
    out["update_enabled"] = config.update_enabled;
    out["update_url"] = config.update_url;
    out["update_auto_install"] = config.update_auto_install;
    out["update_check_hours"] = config.update_check_hours;
    out["update_window_start"] = config.update_window_start;
    out["update_window_end"] = config.update_window_end;
    out["admin_password"] = config.admin_password;
    out["language"] = config.language;
    return out;
}

// The result is a copy: changing it leaves `config` as it was.
std::optional<Job> find_job(const Config& config, const std::string& job_id) {
    for (const Job& job : config.jobs) {
        if (job.id == job_id) {
            return job;
        }
    }
    return std::nullopt;
}

}  // namespace strandkeep::config_document
