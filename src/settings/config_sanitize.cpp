#include "settings/config_sanitize.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/logging.h"
#include "settings/config_text.h"
#include "settings/config_values.h"

namespace strandkeep::config_sanitize {
namespace {

using Json = nlohmann::json;
using config_document::DEFAULT_CONFIG;
using config_text::first_chars;
using config_text::lower_case;
using config_text::starts_with_ignoring_ascii_case;
using config_text::trimmed;
using config_values::elements_of;
using config_values::integer_value;
using config_values::text_if_true;
using config_values::text_value;
using config_values::truth_value;

constexpr std::size_t NAME_MAX_CHARS = 64;
constexpr std::size_t ALIAS_MAX_CHARS = 64;
constexpr std::size_t PATTERN_MAX_CHARS = 200;
// The folder in which a destination keeps its old versions (lower case); a source copied under
// this name would be taken for the archive.
constexpr std::string_view ARCHIVE_FOLDER = "_archive";
// A job's retention is clamped into this range, whereas the document's own retention_days falls
// back to its default when out of range.
constexpr int JOB_RETENTION_DEFAULT = 90;
constexpr int JOB_RETENTION_MIN = 0;
constexpr int JOB_RETENTION_MAX = 3650;

spdlog::logger& log() {
    static const auto logger = logging::get("config_manager");
    return *logger;
}

// The seven integer keys with their inclusive ranges.
struct IntegerKey {
    const char* key;
    // A pointer to the member, so that one loop in `sanitize` can fill every key of this type.
    int Config::*member;
    int low;
    int high;
};

constexpr IntegerKey INTEGER_KEYS[] = {
    {"schedule_hour", &Config::schedule_hour, 0, 23},
    {"schedule_minute", &Config::schedule_minute, 0, 59},
    {"catch_up_delay_minutes", &Config::catch_up_delay_minutes, 0, 240},
    {"retention_days", &Config::retention_days, 0, 3650},
    {"update_check_hours", &Config::update_check_hours, 1, 168},
    {"update_window_start", &Config::update_window_start, 0, 23},
    {"update_window_end", &Config::update_window_end, 0, 23},
};

struct BoolKey {
    const char* key;
    bool Config::*member;
};

constexpr BoolKey BOOL_KEYS[] = {
    {"schedule_enabled", &Config::schedule_enabled},
    {"catch_up_missed", &Config::catch_up_missed},
    {"start_backup_on_launch", &Config::start_backup_on_launch},
    {"autostart_enabled", &Config::autostart_enabled},
    {"verify_hash", &Config::verify_hash},
    {"update_enabled", &Config::update_enabled},
    {"update_auto_install", &Config::update_auto_install},
};

struct TextKey {
    const char* key;
    std::string Config::*member;
};

constexpr TextKey TEXT_KEYS[] = {
    {"update_url", &Config::update_url},
    {"admin_password", &Config::admin_password},
    {"language", &Config::language},
};

// The number a warning names: the converted one, or the value as written when it lay beyond
// 64 bits and was saturated.
std::string number_as_written(const Json& value, std::int64_t number) {
    // Short of both limits the number is exact. Otherwise the written value is shown, such as
    // 1e+30 for a float of 1e30, instead of the 64-bit limit.
    if (number != INT64_MAX && number != INT64_MIN) {
        return std::to_string(number);
    }
    if (value.is_string()) {
        return trimmed(value.get_ref<const std::string&>());
    }
    if (value.is_number_float()) {
        return fmt::format("{}", value.get<double>());
    }
    return text_value(value);
}

// The alias as the next repair reads it: an alias is read back trimmed of white space (a form
// feed, a no-break space) and passed through _safe_alias again, so both are applied until neither
// changes anything. Otherwise every start would change the settings file.
std::string settled_alias(std::string alias) {
    for (;;) {
        std::string next = _safe_alias(trimmed(alias));
        if (next == alias) {
            return alias;
        }
        alias = std::move(next);
    }
}

// "alias (n)", with the alias cut so that the whole stays within the limit: a longer one would be
// cut again by the next repair, which would then change the settings on every start.
std::string numbered_alias(const std::string& alias, int n) {
    const std::string suffix = " (" + std::to_string(n) + ")";
    return settled_alias(first_chars(alias, ALIAS_MAX_CHARS - suffix.size())) + suffix;
}

std::vector<JobSource> sanitize_sources(const Json& raw) {
    std::vector<JobSource> sources;
    std::set<std::string> used;  // aliases of this job, lower case
    for (const Json* element : elements_of(raw, "sources")) {
        std::string path;
        std::string alias;
        if (element->is_string()) {
            path = trimmed(element->get_ref<const std::string&>());
        } else if (element->is_object()) {
            path = trimmed(text_if_true(*element, "path"));
            alias = trimmed(text_if_true(*element, "alias"));
        } else {
            continue;
        }
        if (path.empty()) {
            continue;
        }
        const bool automatic = alias.empty();
        if (automatic) {
            alias = last_path_component(path, WINDOWS_PATHS);
        }
        // A root has no last component; _safe_alias turns the empty text into "source".
        const std::string safe = settled_alias(alias);
        alias = safe;
        auto taken = [&](const std::string& candidate) {
            const std::string lowered = lower_case(candidate);
            return used.count(lowered) != 0 || (automatic && lowered == ARCHIVE_FOLDER);
        };
        for (int n = 2; taken(alias); ++n) {
            alias = numbered_alias(safe, n);
        }
        // Aliases that differ only in letter case would share one folder on a file system
        // that ignores case.
        used.insert(lower_case(alias));
        sources.push_back({std::move(path), std::move(alias)});
    }
    return sources;
}

}  // namespace

std::string last_path_component(const std::string& path, bool windows_rules) {
    auto is_separator = [windows_rules](char c) { return c == '/' || (windows_rules && c == '\\'); };
    std::size_t start = 0;
    bool rooted = false;
    if (windows_rules) {
        // A drive ("C:") or a share ("\\server\share", "\\?\UNC\server\share") is no component.
        const bool two_separators = path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]);
        if (two_separators) {
            std::size_t pos = 2;
            // Moves past one name and the separator after it, stopping at the end of the text.
            auto skip_part = [&] {
                while (pos < path.size() && !is_separator(path[pos])) {
                    ++pos;
                }
                if (pos < path.size()) {
                    ++pos;
                }
            };
            const bool device = pos + 1 < path.size() && (path[pos] == '?' || path[pos] == '.') &&
                                is_separator(path[pos + 1]);
            if (device) {
                pos += 2;
                const std::string_view rest = std::string_view(path).substr(pos);
                // For \\?\UNC\server\share\docs `pos` goes from 4 to 8, then past the server to 15
                // and past the share to 21, where "docs" starts.
                if (rest.size() >= 4 && starts_with_ignoring_ascii_case(rest, "unc") && is_separator(rest[3])) {
                    pos += 4;
                    skip_part();
                    skip_part();
                } else if (rest.size() >= 2 && rest[1] == ':') {
                    pos += 2;
                } else {
                    skip_part();
                }
            } else {
                skip_part();
                skip_part();
            }
            start = pos;
            rooted = true;
        } else if (path.size() >= 2 && path[1] == ':') {
            start = 2;
        }
    }
    // C:\docs is rooted but C:docs is not, as it is relative to the drive's current folder. This
    // decides what a leading ".." does below.
    if (start < path.size() && is_separator(path[start])) {
        rooted = true;
    }
    std::vector<std::string> parts;
    std::size_t pos = start;
    // Running up to and including size() is harmless: a trailing separator, or an empty path,
    // gives one empty part, which is skipped.
    while (pos <= path.size()) {
        std::size_t end = pos;
        while (end < path.size() && !is_separator(path[end])) {
            ++end;
        }
        const std::string part = path.substr(pos, end - pos);
        if (part == "..") {
            // A ".." cancels the name before it. At a root there is nothing above, so it is
            // dropped; in a relative path it is kept, which makes ../.. end in "..".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = end + 1;
    }
    return parts.empty() ? std::string{} : parts.back();
}

// Replaces characters that cannot stand in a Windows file name, strips blanks and dots at both
// ends and cuts to 64 characters: " a:b. " gives "a_b". Text of only blanks and dots gives
// "source", so the alias is not left empty.
std::string _safe_alias(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        switch (c) {
            case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
                out += '_';
                break;
            default:
                out += c;
        }
    }
    const auto first = out.find_first_not_of(" .");
    if (first == std::string::npos) {
        return "source";
    }
    const auto last = out.find_last_not_of(" .");
    std::string alias = first_chars(out.substr(first, last - first + 1), ALIAS_MAX_CHARS);
    // The cut may leave blanks or dots at the end, which the next pass would strip: repairs must
    // give the same settings when applied again, or every start would change the file.
    alias.erase(alias.find_last_not_of(" .") + 1);
    return alias;
}

// 48 random bits as twelve hex digits: high 0x1 and low 0x2 give job-000100000002. The array has
// room for the digits and the closing zero. Nothing here compares the id with existing ones.
std::string new_job_id() {
    std::random_device random;
    const std::uint64_t high = random() & 0xFFFFu;
    const std::uint64_t low = random() & 0xFFFFFFFFu;
    char digits[13];
    std::snprintf(digits, sizeof digits, "%012llx", static_cast<unsigned long long>((high << 32) | low));
    return std::string("job-") + digits;
}

std::size_t renew_duplicate_ids(std::vector<Job>& jobs) {
    // The ids of all jobs, later ones included, so that a fresh id cannot take one that a job
    // further down still holds.
    std::set<std::string> ids;
    for (const Job& job : jobs) {
        ids.insert(job.id);
    }
    std::set<std::string> seen;
    std::size_t renewed = 0;
    for (Job& job : jobs) {
        // The insertion fails for an id met before, so the first holder keeps its id: with a, a, b
        // only the second job is renewed.
        if (seen.insert(job.id).second) {
            continue;
        }
        std::string fresh = new_job_id();
        while (ids.count(fresh) != 0) {
            fresh = new_job_id();
        }
        log().warn("The job \"{}\" had the same id as an earlier job ({}); it now has the id {}.", job.name,
                   job.id, fresh);
        ids.insert(fresh);
        seen.insert(fresh);
        // Moved last, because the warning prints the old id and both sets copy the new one first.
        job.id = std::move(fresh);
        ++renewed;
    }
    return renewed;
}

// Only a value that is no object is rejected; an empty object still becomes a job named "Backup"
// with a new id, no destination and no sources.
std::optional<Job> _sanitize_job(const Json& raw) {
    if (!raw.is_object()) {
        return std::nullopt;
    }
    Job job;

    // A hand-written id stays exactly as written; only an id that gives no text is replaced.
    job.id = text_if_true(raw, "id");
    if (job.id.empty()) {
        job.id = new_job_id();
    }

    job.name = trimmed(first_chars(trimmed(text_if_true(raw, "name")), NAME_MAX_CHARS));  // cut, then trimmed again
    if (job.name.empty()) {
        job.name = "Backup";
    }

    job.destination = trimmed(text_if_true(raw, "destination"));

    job.retention_days = JOB_RETENTION_DEFAULT;
    if (const auto found = raw.find("retention_days"); found != raw.end()) {
        if (const auto days = integer_value(*found)) {
            // Clamped as a 64-bit number before the cast, so a huge value cannot wrap: 5000 gives
            // 3650 and -3 gives 0.
            job.retention_days = static_cast<int>(std::clamp<std::int64_t>(*days, JOB_RETENTION_MIN, JOB_RETENTION_MAX));
        }
    }

    for (const Json* element : elements_of(raw, "exclude")) {
        std::string pattern = trimmed(text_value(*element));
        if (!pattern.empty()) {
            job.exclude.push_back(trimmed(first_chars(pattern, PATTERN_MAX_CHARS)));
        }
    }

    job.sources = sanitize_sources(raw);
    return job;
}

Config sanitize(const Json& config) {
    // A key that is missing from the document keeps the value copied here.
    Config out = DEFAULT_CONFIG();
    if (!config.is_object()) {
        return out;
    }

    if (const auto jobs = config.find("jobs"); jobs != config.end() && jobs->is_array()) {
        for (const Json& raw : *jobs) {
            if (auto job = _sanitize_job(raw)) {
                out.jobs.push_back(std::move(*job));
            }
        }
    }

    for (const BoolKey& key : BOOL_KEYS) {
        if (const auto found = config.find(key.key); found != config.end()) {
            out.*key.member = truth_value(*found);
        }
    }

    for (const IntegerKey& key : INTEGER_KEYS) {
        const auto found = config.find(key.key);
        if (found == config.end()) {
            continue;
        }
        const auto number = integer_value(*found);
        if (!number) {
            continue;
        }
        // Checked before the narrowing cast below. A schedule_hour of 24 becomes the default 12,
        // not the nearest limit 23.
        if (*number < key.low || *number > key.high) {
            log().warn("{}={} is out of range; using {}.", key.key, number_as_written(*found, *number),
                       DEFAULT_CONFIG().*key.member);
            continue;
        }
        out.*key.member = static_cast<int>(*number);
    }

    for (const TextKey& key : TEXT_KEYS) {
        if (const auto found = config.find(key.key); found != config.end()) {
            out.*key.member = text_value(*found);
        }
    }

    if (!out.update_url.empty() && !starts_with_ignoring_ascii_case(out.update_url, "https://")) {
        log().warn("The update URL must use https. Falling back to the default.");
        out.update_url = DEFAULT_CONFIG().update_url;
    }
    return out;
}

// The Json argument selects the other overload. Losing the key order in the conversion does no
// harm, since values are looked up by key.
Config sanitize(const Config& config) { return sanitize(Json(config_document::to_json(config))); }

}  // namespace strandkeep::config_sanitize
