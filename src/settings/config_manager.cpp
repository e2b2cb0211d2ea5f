#include "settings/config_manager.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include <utf8proc.h>

#include "base/file_io.h"
#include "base/json_file.h"
#include "base/logging.h"
#include "base/path_text.h"
#include "update/version.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace strandkeep::config_manager {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::size_t NAME_MAX_CHARS = 64;
constexpr std::size_t ALIAS_MAX_CHARS = 64;
constexpr std::size_t PATTERN_MAX_CHARS = 200;
constexpr int JOB_RETENTION_DEFAULT = 90;
constexpr int JOB_RETENTION_MIN = 0;
constexpr int JOB_RETENTION_MAX = 3650;

spdlog::logger& log() {
    static const auto logger = logging::get("config_manager");
    return *logger;
}

// ---------------------------------------------------------------------------------------------
// Where the program's own files live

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

// ---------------------------------------------------------------------------------------------
// UTF-8 text, counted in code points. Bytes that are not valid UTF-8 (possible only in texts that
// did not come from the parser) count as one character each and are kept as they are.

struct CodePoint {
    std::int32_t value;  // -1 for a byte that is not valid UTF-8
    std::size_t offset;
    std::size_t length;
};

std::vector<CodePoint> decode(std::string_view text) {
    std::vector<CodePoint> out;
    out.reserve(text.size());
    std::size_t offset = 0;
    while (offset < text.size()) {
        utf8proc_int32_t value = -1;
        const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + offset);
        const utf8proc_ssize_t used =
            utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size() - offset), &value);
        if (used <= 0) {
            out.push_back({-1, offset, 1});
            ++offset;
        } else {
            out.push_back({value, offset, static_cast<std::size_t>(used)});
            offset += static_cast<std::size_t>(used);
        }
    }
    return out;
}

// The first `limit` characters, never cutting a character in two.
std::string first_chars(const std::string& text, std::size_t limit) {
    std::size_t count = 0;
    std::size_t offset = 0;
    while (offset < text.size() && count < limit) {
        utf8proc_int32_t value = -1;
        const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + offset);
        const utf8proc_ssize_t used =
            utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size() - offset), &value);
        offset += used > 0 ? static_cast<std::size_t>(used) : 1;
        ++count;
    }
    return text.substr(0, offset);
}

// White space as the settings file's hand editors mean it: ASCII controls and blanks plus the
// Unicode space separators, line and paragraph separators.
bool is_white_space(std::int32_t c) {
    if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) {
        return true;
    }
    switch (c) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string trimmed(const std::string& text) {
    const std::vector<CodePoint> chars = decode(text);
    std::size_t first = 0;
    while (first < chars.size() && is_white_space(chars[first].value)) {
        ++first;
    }
    std::size_t last = chars.size();
    while (last > first && is_white_space(chars[last - 1].value)) {
        --last;
    }
    if (first == last) {
        return {};
    }
    const std::size_t begin = chars[first].offset;
    const std::size_t end = chars[last - 1].offset + chars[last - 1].length;
    return text.substr(begin, end - begin);
}

// Lower case, one code point at a time (simple Unicode case mapping). Names that differ only
// in this way would land in the same folder on a case-insensitive file system.
std::string lower_case(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const CodePoint& c : decode(text)) {
        if (c.value < 0) {
            out += text[c.offset];
            continue;
        }
        utf8proc_uint8_t buffer[4];
        const utf8proc_ssize_t length = utf8proc_encode_char(utf8proc_tolower(c.value), buffer);
        out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
    }
    return out;
}

// Replaces bytes that are not UTF-8 by U+FFFD, so that a log line stays valid text.
std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const CodePoint& c : decode(text)) {
        if (c.value < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(text, c.offset, c.length);
        }
    }
    return out;
}

// Position of the first byte that is not part of valid UTF-8, if any.
std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
    for (const CodePoint& c : decode(text)) {
        if (c.value < 0) {
            return c.offset;
        }
    }
    return std::nullopt;
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char a = text[i];
        const char lowered = (a >= 'A' && a <= 'Z') ? static_cast<char>(a - 'A' + 'a') : a;
        if (lowered != prefix[i]) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Values read from the file

// The text form of a value where the file should hold a text: numbers and booleans as their JSON
// text, null as empty. Arrays and objects hold no single text, so they give the empty text.
std::string text_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return value.get_ref<const std::string&>();
        case Json::value_t::boolean:
            return value.get<bool>() ? "true" : "false";
        case Json::value_t::number_integer:
            return std::to_string(value.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return std::to_string(value.get<std::uint64_t>());
        case Json::value_t::number_float:
            return value.dump();
        default:
            return {};
    }
}

// The text of `object[key]` when that counts as true, else the empty text.
std::string text_if_true(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !truth_value(*found)) {
        return {};
    }
    return text_value(*found);
}

// A list a hand editor may have written as one value: an array gives its elements, a value that
// counts as false gives none, and any other single value stands for a list of that one value.
std::vector<const Json*> elements_of(const Json& object, const char* key) {
    std::vector<const Json*> out;
    const auto found = object.find(key);
    if (found == object.end() || !truth_value(*found)) {
        return out;
    }
    if (found->is_array()) {
        for (const Json& element : *found) {
            out.push_back(&element);
        }
    } else {
        out.push_back(&*found);
    }
    return out;
}

// The seven integer keys with their inclusive ranges.
struct IntegerKey {
    const char* key;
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
        if (alias.empty()) {
            alias = detail::last_path_component(path, detail::WINDOWS_PATHS);
        }
        // A root has no last component; _safe_alias turns the empty text into "source".
        const std::string safe = _safe_alias(alias);
        alias = safe;
        for (int n = 2; used.count(lower_case(alias)) != 0; ++n) {
            alias = safe + " (" + std::to_string(n) + ")";
        }
        used.insert(lower_case(alias));
        sources.push_back({std::move(path), std::move(alias)});
    }
    return sources;
}

// ---------------------------------------------------------------------------------------------
// The settings file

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
    if (const auto bad = first_invalid_utf8(bytes)) {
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

// -------------------------------------------------------------------------------------------------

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

std::string last_path_component(const std::string& path, bool windows_rules) {
    auto is_separator = [windows_rules](char c) { return c == '/' || (windows_rules && c == '\\'); };
    std::size_t start = 0;
    bool rooted = false;
    if (windows_rules) {
        // A drive ("C:") or a share ("\\server\share", "\\?\UNC\server\share") is no component.
        const bool two_separators = path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]);
        if (two_separators) {
            std::size_t pos = 2;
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
    if (start < path.size() && is_separator(path[start])) {
        rooted = true;
    }
    std::vector<std::string> parts;
    std::size_t pos = start;
    while (pos <= path.size()) {
        std::size_t end = pos;
        while (end < path.size() && !is_separator(path[end])) {
            ++end;
        }
        const std::string part = path.substr(pos, end - pos);
        if (part == "..") {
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

const Config& DEFAULT_CONFIG() {
    static const Config defaults = [] {
        Config config;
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

bool truth_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;  // NaN counts as true
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
        case Json::value_t::binary:
            return !value.empty();
    }
    return true;
}

std::optional<std::int64_t> integer_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        case Json::value_t::number_integer:
            return value.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            const std::uint64_t number = value.get<std::uint64_t>();
            if (number > static_cast<std::uint64_t>(INT64_MAX)) {
                return std::nullopt;
            }
            return static_cast<std::int64_t>(number);
        }
        case Json::value_t::number_float: {
            const double cut = std::trunc(value.get<double>());
            // [-2^63, 2^63) is exactly the set of whole doubles that fit; NaN fails both tests.
            if (!(cut >= -9223372036854775808.0 && cut < 9223372036854775808.0)) {
                return std::nullopt;
            }
            return static_cast<std::int64_t>(cut);
        }
        case Json::value_t::string: {
            const std::string text = trimmed(value.get_ref<const std::string&>());
            std::size_t pos = 0;
            bool negative = false;
            if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
                negative = text[pos] == '-';
                ++pos;
            }
            if (pos == text.size()) {
                return std::nullopt;
            }
            // Accumulate toward the negative side, which holds one more value than the positive.
            std::int64_t number = 0;
            for (; pos < text.size(); ++pos) {
                const char c = text[pos];
                if (c < '0' || c > '9') {
                    return std::nullopt;
                }
                const int digit = c - '0';
                if (number < (INT64_MIN + digit) / 10) {
                    return std::nullopt;
                }
                number = number * 10 - digit;
            }
            if (!negative) {
                if (number == INT64_MIN) {
                    return std::nullopt;
                }
                number = -number;
            }
            return number;
        }
        default:
            return std::nullopt;
    }
}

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
    return first_chars(out.substr(first, last - first + 1), ALIAS_MAX_CHARS);
}

std::string new_job_id() {
    std::random_device random;
    const std::uint64_t high = random() & 0xFFFFu;
    const std::uint64_t low = random() & 0xFFFFFFFFu;
    char digits[13];
    std::snprintf(digits, sizeof digits, "%012llx", static_cast<unsigned long long>((high << 32) | low));
    return std::string("job-") + digits;
}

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

    job.name = first_chars(trimmed(text_if_true(raw, "name")), NAME_MAX_CHARS);
    if (job.name.empty()) {
        job.name = "Backup";
    }

    job.destination = trimmed(text_if_true(raw, "destination"));

    job.retention_days = JOB_RETENTION_DEFAULT;
    if (const auto found = raw.find("retention_days"); found != raw.end()) {
        if (const auto days = integer_value(*found)) {
            job.retention_days = static_cast<int>(std::clamp<std::int64_t>(*days, JOB_RETENTION_MIN, JOB_RETENTION_MAX));
        }
    }

    for (const Json* element : elements_of(raw, "exclude")) {
        std::string pattern = trimmed(text_value(*element));
        if (!pattern.empty()) {
            job.exclude.push_back(first_chars(pattern, PATTERN_MAX_CHARS));
        }
    }

    job.sources = sanitize_sources(raw);
    return job;
}

Config sanitize(const Json& config) {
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
        if (*number < key.low || *number > key.high) {
            log().warn("{}={} is out of range; using {}.", key.key, *number, DEFAULT_CONFIG().*key.member);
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

Config sanitize(const Config& config) { return sanitize(Json(to_json(config))); }

std::optional<Job> find_job(const Config& config, const std::string& job_id) {
    for (const Job& job : config.jobs) {
        if (job.id == job_id) {
            return job;
        }
    }
    return std::nullopt;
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
