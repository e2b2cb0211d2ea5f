// The two settings documents that the saver writes by turns and the test expects to find:
// one small, one large (many jobs), so that a save cut short would show as a file of neither.
#pragma once

#include <string>

#include "base/json_file.h"
#include "settings/config_manager.h"

namespace strandkeep::faults {

inline Config settings_document(bool large) {
    Config config = config_manager::DEFAULT_CONFIG();
    config.schedule_hour = large ? 23 : 1;
    const int jobs = large ? 200 : 1;
    for (int i = 0; i < jobs; ++i) {
        char id[32];
        std::snprintf(id, sizeof id, "job-%012x", i + 1);
        Job job;
        job.id = id;
        job.name = "Job " + std::to_string(i);
        // Texts only: nothing is ever read or written at these paths.
        job.destination = "backup-disk-" + std::to_string(i);
        job.exclude = {"*.iso", "cache-" + std::to_string(i)};
        job.sources.push_back({"folder-" + std::to_string(i), "Folder " + std::to_string(i)});
        config.jobs.push_back(job);
    }
    return config;
}

// The file's text once `config` is saved.
inline std::string settings_text(bool large) {
    return json_file::to_text(
        config_manager::to_json(config_manager::sanitize(settings_document(large))));
}

}  // namespace strandkeep::faults
