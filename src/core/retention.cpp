#include "core/retention.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/file_io.h"
#include "base/json_file.h"
#include "base/logging.h"
#include "base/path_text.h"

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

// Whether an entry, following a link, is a folder.
bool leads_to_folder(const file_io::Folder& folder, const file_io::Folder::Entry& entry) {
    if (entry.kind == file_io::Kind::folder) {
        return true;
    }
    if (entry.kind != file_io::Kind::link && entry.kind != file_io::Kind::other) {
        return false;
    }
    std::error_code error;
    return folder.target(entry.name, error).kind == file_io::Kind::folder;
}

// Files and bytes below `root` (which may itself be a link to a folder). Links to folders are
// neither entered nor counted; a link to a file adds its target's size; folders that cannot be
// listed are skipped silently.
std::pair<std::int64_t, std::int64_t> count_files(const fs::path& root) {
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    std::vector<fs::path> pending{root};
    bool at_root = true;
    while (!pending.empty()) {
        const fs::path path = std::move(pending.back());
        pending.pop_back();
        file_io::Folder folder(path, /*follow_link=*/std::exchange(at_root, false));
        file_io::Folder::Entry entry;
        while (folder.next(entry)) {
            if (entry.kind == file_io::Kind::folder) {
                pending.push_back(path / path_text::from_text(entry.name));
                continue;
            }
            std::error_code error;
            file_io::Info info;  // pipes, sockets and devices count with no size
            if (entry.kind == file_io::Kind::file) {
                info = entry.has_info ? entry.info : folder.info(entry.name, error);
            } else if (entry.kind == file_io::Kind::link || entry.kind == file_io::Kind::other) {
                info = folder.target(entry.name, error);
                if (!error && info.kind == file_io::Kind::folder) {
                    continue;
                }
            }
            ++files;
            bytes += error ? 0 : info.size;
        }
    }
    return {files, bytes};
}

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
    if (!file_io::is_folder(archive)) {
        return days;
    }
    file_io::Folder folder(archive, /*follow_link=*/true);
    if (!folder.ok()) {
        file_io::fail("directory iterator cannot open directory", archive, folder.error());
    }
    file_io::Folder::Entry entry;
    while (folder.next(entry)) {
        if (!leads_to_folder(folder, entry)) {  // a link to a folder counts
            continue;
        }
        const std::string name(entry.name);
        const fs::path path = archive / path_text::from_text(name);
        if (!is_our_day_folder(name)) {
            log()->debug("Ignoring a folder that is not one of ours: {}", path_text::to_text(path));
            continue;
        }
        days.emplace_back(name, path);
    }
    if (folder.error()) {
        file_io::fail("directory iterator cannot advance", archive, folder.error());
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
    if (file_io::is_link(path)) {
        file_io::fail("cannot remove a day folder that is a link", path, std::make_error_code(std::errc::io_error));
    }
    // Links inside the tree are removed as links, never entered; on Windows read-only
    // attributes, which copies keep from their source, are cleared first: the whole day goes.
    if (const std::error_code error = file_io::remove_tree(path)) {
        file_io::fail("cannot remove folder", path, error);
    }
    return measured;
}

void _stamp_pruned(const fs::path& root, const std::optional<destination::Marker>& marker) {
    if (!marker) {
        return;
    }
    // A long prune gives the user time to remove the marker or swap the disk: the stamp goes only
    // onto the marker as it is now, and only while the destination is still the same job's, so
    // that a stamp never creates a marker (only a designation does).
    const auto job_id = marker->find("job_id");
    destination::Result current = destination::verify(
        root, job_id != marker->end() && job_id->is_string() ? job_id->get<std::string>() : std::string());
    if (!current.ok()) {
        log()->warn("The prune time was not written: {}", current.message);
        return;
    }
    destination::Marker stamped = std::move(current.marker);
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

namespace {

PruneResult prune_by(const Job& job, std::int64_t needed_bytes, bool by_age) {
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

    if (by_age && retention_days > 0) {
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

}  // namespace

PruneResult prune(const Job& job, std::int64_t needed_bytes) { return prune_by(job, needed_bytes, true); }

PruneResult prune_for_space(const Job& job, std::int64_t needed_bytes) { return prune_by(job, needed_bytes, false); }

}  // namespace retention
}  // namespace strandkeep
