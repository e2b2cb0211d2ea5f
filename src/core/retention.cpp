#include "core/retention.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json_file.h"
#include "base/logging.h"
#include "base/path_text.h"
#include "core/backup_engine.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace strandkeep {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("retention"); }

std::string human(std::int64_t bytes) { return destination::human_bytes(static_cast<double>(bytes)); }

// The system's description of a failure with the path concerned, without the library's prefix.
std::string error_text(const fs::filesystem_error& e) {
    std::string text = e.what();
    const std::string_view prefix = "filesystem error: ";
    if (text.rfind(prefix, 0) == 0) {
        text.erase(0, prefix.size());
    }
    return text;
}

#ifdef _WIN32
// The path with the long-path prefix, so that deep archive folders can be deleted.
std::wstring long_form(const fs::path& path) { return backup_engine::long_path(path).wstring(); }

std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

// Symbolic links and junctions count as links; other reparse points (cloud-file placeholders,
// deduplicated files) are ordinary entries.
bool is_link(DWORD attributes, DWORD reparse_tag) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
           (reparse_tag == IO_REPARSE_TAG_SYMLINK || reparse_tag == IO_REPARSE_TAG_MOUNT_POINT);
}

// The size a link to a file stands for: that of its target (0 when the target is gone).
std::int64_t target_size(const fs::path& link) {
    const HANDLE file = CreateFileW(long_form(link).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return 0;
    }
    LARGE_INTEGER size{};
    const bool known = GetFileSizeEx(file, &size);
    CloseHandle(file);
    return known ? size.QuadPart : 0;
}

// Files and bytes below `root`, read through the long-path prefix so that deep archives count in
// full (std::filesystem cannot list beyond 260 characters with every C runtime). Links to folders
// are neither entered nor counted; folders that cannot be listed are skipped silently.
std::pair<std::int64_t, std::int64_t> count_files(const fs::path& root) {
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    std::vector<fs::path> pending{root};
    while (!pending.empty()) {
        const fs::path folder = std::move(pending.back());
        pending.pop_back();
        WIN32_FIND_DATAW found{};
        const HANDLE search = FindFirstFileExW((long_form(folder) + L"\\*").c_str(), FindExInfoBasic, &found,
                                               FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
        if (search == INVALID_HANDLE_VALUE) {
            continue;
        }
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") {
                continue;
            }
            const bool linked = is_link(found.dwFileAttributes, found.dwReserved0);
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                if (!linked) {
                    pending.push_back(folder / name);
                }
                continue;
            }
            ++files;
            bytes += linked ? target_size(folder / name)
                            : static_cast<std::int64_t>((static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) |
                                                        found.nFileSizeLow);
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    return {files, bytes};
}

bool is_linked_folder(const fs::path& path) {
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileExW(long_form(path).c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                     nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        return false;
    }
    FindClose(search);
    return is_link(found.dwFileAttributes, found.dwReserved0);
}

// Deletes a folder tree. Links (symbolic links, junctions) inside it are removed as links, never
// entered. Copies keep their source's read-only attribute, which would stop DeleteFileW for
// ever, so it is cleared first: the whole day is going anyway.
void delete_tree(const fs::path& folder) {
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileExW((long_form(folder) + L"\\*").c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        throw fs::filesystem_error("cannot list folder", folder, last_error());
    }
    struct SearchCloser {
        HANDLE handle;
        void close() {
            if (handle != INVALID_HANDLE_VALUE) {
                FindClose(handle);
                handle = INVALID_HANDLE_VALUE;
            }
        }
        ~SearchCloser() { close(); }
    } closer{search};
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        const fs::path child = folder / name;
        const std::wstring target = long_form(child);
        const DWORD attributes = found.dwFileAttributes;
        if (attributes & FILE_ATTRIBUTE_READONLY) {
            SetFileAttributesW(target.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
        }
        const bool is_folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
        const bool linked = is_link(attributes, found.dwReserved0);
        if (is_folder && !linked) {
            delete_tree(child);
        } else if (is_folder) {
            if (!RemoveDirectoryW(target.c_str())) {
                throw fs::filesystem_error("cannot remove link", child, last_error());
            }
        } else if (!DeleteFileW(target.c_str())) {
            throw fs::filesystem_error("cannot remove file", child, last_error());
        }
    } while (FindNextFileW(search, &found));
    closer.close();  // an open search keeps the folder from being removed
    if (!RemoveDirectoryW(long_form(folder).c_str())) {
        throw fs::filesystem_error("cannot remove folder", folder, last_error());
    }
}

void delete_day_folder(const fs::path& path) { delete_tree(path); }
#else
// Files and bytes below `root` (a link to a file adds its target's size). Links to folders are
// neither entered nor counted; folders that cannot be listed are skipped silently.
std::pair<std::int64_t, std::int64_t> count_files(const fs::path& root) {
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    std::vector<fs::path> pending{root};
    while (!pending.empty()) {
        const fs::path folder = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::directory_entry& entry = *it;
            std::error_code type_ec;
            if (entry.is_directory(type_ec)) {
                if (!entry.is_symlink(type_ec)) {
                    pending.push_back(entry.path());
                }
                continue;
            }
            ++files;
            std::error_code size_ec;
            const std::uintmax_t size = fs::file_size(entry.path(), size_ec);
            bytes += size_ec ? 0 : static_cast<std::int64_t>(size);
        }
    }
    return {files, bytes};
}

bool is_linked_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec));
}

// remove_all removes links inside the tree as links, without following them.
void delete_day_folder(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) {
        throw fs::filesystem_error("cannot remove folder", path, ec);
    }
}
#endif

// Removes one day folder and records it; false (after a warning) when the removal failed.
bool remove_and_record(const std::pair<std::string, fs::path>& day, PruneResult& result) {
    try {
        const auto [files, bytes] = retention::_remove_day(day.first, day.second);
        result.removed_days.push_back({day.first, files, bytes});
        result.freed_bytes += bytes;
        return true;
    } catch (const fs::filesystem_error& e) {
        log()->warn("Could not remove archive day {}: {}", day.first, error_text(e));
        return false;
    }
}

}  // namespace

std::string PruneResult::summary() const {
    if (removed_days.empty()) {
        return fmt::format("Archive: nothing old enough to remove ({} day folder(s) kept).", kept_days);
    }
    std::string list;
    for (const RemovedDay& day : removed_days) {
        if (!list.empty()) {
            list += ", ";
        }
        list += fmt::format("{} ({} files, {})", day.day, day.files, human(day.bytes));
    }
    return fmt::format("Pruned archive {} - freed {}", list, human(freed_bytes));
}

namespace retention {

bool is_our_day_folder(std::string_view name) {
    if (name.size() != 10 || name[4] != '-' || name[7] != '-') {
        return false;
    }
    int fields[3] = {0, 0, 0};
    const std::size_t starts[3] = {0, 5, 8};
    const std::size_t widths[3] = {4, 2, 2};
    for (int i = 0; i < 3; ++i) {
        for (std::size_t k = starts[i]; k < starts[i] + widths[i]; ++k) {
            if (name[k] < '0' || name[k] > '9') {
                return false;
            }
            fields[i] = fields[i] * 10 + (name[k] - '0');
        }
    }
    if (fields[0] == 0) {
        return false;
    }
    const std::chrono::year_month_day date{std::chrono::year{fields[0]},
                                           std::chrono::month{static_cast<unsigned>(fields[1])},
                                           std::chrono::day{static_cast<unsigned>(fields[2])}};
    return date.ok();
}

std::vector<std::pair<std::string, fs::path>> _day_folders(const fs::path& archive) {
    std::vector<std::pair<std::string, fs::path>> days;
    std::error_code ec;
    if (!fs::is_directory(archive, ec)) {
        return days;
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(archive)) {
        std::error_code type_ec;
        if (!entry.is_directory(type_ec)) {  // follows links: a link to a folder counts
            continue;
        }
        const std::string name = path_text::to_text(entry.path().filename());
        if (!is_our_day_folder(name)) {
            log()->debug("Ignoring a folder that is not one of ours: {}", path_text::to_text(entry.path()));
            continue;
        }
        days.emplace_back(name, entry.path());
    }
    std::sort(days.begin(), days.end());
    return days;
}

namespace {

// Whether a marker member counts as absent for the first-prune announcement.
bool is_blank(const destination::Marker& marker, const char* key) {
    const auto found = marker.find(key);
    if (found == marker.end() || found->is_null()) {
        return true;
    }
    if (found->is_string()) {
        return found->get_ref<const std::string&>().empty();
    }
    return (found->is_array() || found->is_object()) && found->empty();
}

std::vector<std::string> names_of(const std::vector<std::pair<std::string, fs::path>>& days) {
    std::vector<std::string> names;
    names.reserve(days.size());
    for (const auto& day : days) {
        names.push_back(day.first);
    }
    return names;
}

}  // namespace

std::vector<std::string> days_past_retention(const std::vector<std::string>& days, double now, int retention_days) {
    std::vector<std::string> past;
    if (retention_days <= 0) {
        return past;
    }
    const std::string cutoff_day = clock::local_text(now - retention_days * AGE_UNIT_SECONDS, clock::DAY_PATTERN);
    // Day names sort in date order as plain text.
    for (const std::string& day : days) {
        if (day < cutoff_day) {
            past.push_back(day);
        }
    }
    return past;
}

SpaceStep space_step(std::int64_t free_bytes, std::int64_t wanted_bytes, std::size_t days_left) {
    const bool short_of_space = free_bytes >= 0 && free_bytes < wanted_bytes;
    if (!short_of_space) {
        return SpaceStep::stop;
    }
    return days_left > 0 ? SpaceStep::remove_oldest : SpaceStep::refuse;
}

bool clearing_can_help(std::int64_t free_bytes, std::int64_t archive_bytes, std::int64_t wanted_bytes) {
    return free_bytes + archive_bytes >= wanted_bytes;
}

std::pair<std::int64_t, std::int64_t> _measure(const fs::path& path) { return count_files(path); }

std::pair<std::int64_t, std::int64_t> _remove_day(const std::string& day, const fs::path& path) {
    const auto measured = _measure(path);
    log()->info("Removing archive day {}: {} files, {} ({})", day, measured.first, human(measured.second),
                path_text::to_text(path));
    // Deleting through a linked day folder would destroy data outside the archive; removing just
    // the link would look like a success although the day's data is still there.
    if (is_linked_folder(path)) {
        throw fs::filesystem_error("cannot remove a day folder that is a link", path,
                                   std::make_error_code(std::errc::io_error));
    }
    delete_day_folder(path);
    return measured;
}

void _stamp_pruned(const fs::path& root, const std::optional<destination::Marker>& marker) {
    if (!marker) {
        return;
    }
    destination::Marker stamped = *marker;
    const std::string now = clock::local_text(clock::now(), clock::JSON_TIME_PATTERN);
    if (!stamped.contains("pruned_at")) {
        stamped["pruned_at"] = now;
    }
    stamped["pruned_last"] = now;
    try {
        json_file::atomic_write(destination::marker_path(root), stamped);
    } catch (const fs::filesystem_error& e) {
        log()->debug("Could not stamp the prune time: {}", error_text(e));
    }
}

PruneResult prune(const Job& job, std::int64_t needed_bytes) {
    PruneResult result;
    const fs::path root = path_text::from_text(job.destination);

    const destination::Result check = destination::verify(root, job.id);
    if (!check.ok()) {
        result.blocked = check.message;
        log()->warn("Archive prune skipped: {}", check.message);
        return result;
    }

    auto days = _day_folders(destination::archive_root(root));
    result.kept_days = static_cast<int>(days.size());
    if (days.empty()) {
        return result;
    }

    const int retention_days = std::max(0, job.retention_days);
    const std::optional<destination::Marker> marker = destination::read_marker(root);
    result.first_ever = !marker || is_blank(*marker, "pruned_at");

    if (retention_days > 0) {
        // A folder whose removal failed stays in the list and is tried again next time.
        const std::size_t old_days = days_past_retention(names_of(days), clock::now(), retention_days).size();
        std::vector<std::pair<std::string, fs::path>> remaining;
        for (std::size_t i = 0; i < days.size(); ++i) {
            if (i >= old_days || !remove_and_record(days[i], result)) {
                remaining.push_back(days[i]);
            }
        }
        days = std::move(remaining);
    }

    if (needed_bytes > 0) {
        const std::int64_t wanted = needed_bytes + HEADROOM_BYTES;
        std::int64_t free = destination::free_bytes(root);
        SpaceStep step = space_step(free, wanted, days.size());
        if (step == SpaceStep::remove_oldest) {
            std::int64_t archive_bytes = 0;
            for (const auto& day : days) {
                archive_bytes += _measure(day.second).second;
            }
            if (!clearing_can_help(free, archive_bytes, wanted)) {
                result.blocked = fmt::format(
                    "Not enough space on the backup disk, even after clearing the archive. Needed about {}, "
                    "free {}, archive holds {}. Nothing was removed.",
                    human(wanted), human(free), human(archive_bytes));
                log()->error("{}", result.blocked);
                result.kept_days = static_cast<int>(days.size());
                return result;
            }
        }
        while (step == SpaceStep::remove_oldest) {
            if (!remove_and_record(days.front(), result)) {
                step = space_step(free, wanted, 0);
                break;
            }
            days.erase(days.begin());
            free = destination::free_bytes(root);
            step = space_step(free, wanted, days.size());
        }
        if (step == SpaceStep::refuse) {
            result.blocked = fmt::format("Not enough space on the backup disk. Needed about {}, free {}.",
                                         human(wanted), human(free));
            log()->error("{}", result.blocked);
        }
    }

    result.kept_days = static_cast<int>(days.size());
    if (!result.removed_days.empty()) {
        _stamp_pruned(root, marker);
        log()->info("{}", result.summary());
    }
    return result;
}

std::int64_t estimate_needed(const Job& job) {
    std::int64_t total = 0;
    for (const JobSource& source : job.sources) {
        if (source.path.empty()) {
            continue;
        }
        const fs::path folder = path_text::from_text(source.path);
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) {
            continue;
        }
        total += count_files(folder).second;
    }
    return total;
}

}  // namespace retention
}  // namespace strandkeep
