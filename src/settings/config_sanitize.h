// The repair rules of the settings document: any JSON value becomes a `Config` that the rest of
// the program can trust. Values are repaired, never rejected: an hour of 25, a negative
// retention, an update address without TLS, a job without an id or a source alias that is no
// valid folder name are forced back into a safe form. Warnings go to the "config_manager" log.
// Thread-safe: pure functions (but for the random job ids and the log).
#pragma once

#include <optional>
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/config_document.h"

namespace strandkeep::config_sanitize {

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

// Gives each job whose id an earlier job already has (a hand-copied job) a new id, with a
// warning; the first job with an id keeps it. Returns how many ids were renewed.
std::size_t renew_duplicate_ids(std::vector<Job>& jobs);

// Whether source paths follow Windows rules (drive letters, shares, both separators).
#ifdef _WIN32
inline constexpr bool WINDOWS_PATHS = true;
#else
inline constexpr bool WINDOWS_PATHS = false;
#endif

// The last component of a path, judged by its text alone: separators unified, a trailing
// separator dropped, "." and ".." resolved. Empty for a root ("/", "C:\\", "\\\\server\\share").
std::string last_path_component(const std::string& path, bool windows_rules);

}  // namespace strandkeep::config_sanitize
