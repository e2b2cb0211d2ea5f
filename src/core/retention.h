// Archive retention: removes whole day folders from a destination's archive, by age (older than
// the job's retention period) and by space (when the disk is too full for the coming run), and
// refuses the run with the amounts when even clearing the archive cannot make room.
// It is the only code that destroys backed-up data, so it acts only after the destination check
// has passed, touches nothing but folders named for a real calendar date directly inside the
// archive, and logs every removal before it happens.
// Threads: `prune` and `prune_for_space` run on the worker thread, around the plan of the engine's
// run of the same job. `PruneResult` is a plain value that may be handed to and read on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/destination.h"
#include "settings/config_manager.h"

namespace strandkeep {

// The outcome of one prune, owned by the caller.
struct PruneResult {
    struct RemovedDay {
        std::string day;          // the folder's name, "%Y-%m-%d"
        std::int64_t files = 0;   // number of files it held
        std::int64_t bytes = 0;   // their size, measured before the removal
        bool operator==(const RemovedDay&) const = default;
    };

    std::vector<RemovedDay> removed_days;  // in the order of removal
    std::int64_t freed_bytes = 0;          // sum of the removed folders' bytes
    int kept_days = 0;                     // day folders that remain
    std::string blocked;                   // empty, or why the coming run must not start
    bool first_ever = false;               // the marker had no `pruned_at` when the prune began

    // Number of removed day folders.
    std::size_t removed() const { return removed_days.size(); }
    // One line for the log and the user: "Pruned archive ... - freed ..." or
    // "Archive: nothing old enough to remove (N day folder(s) kept).".
    std::string summary() const;
};

namespace retention {

// The form of a day folder's name that `is_our_day_folder` checks (by hand, with the calendar
// test on top); ASCII digits only, nothing before or after.
inline constexpr const char* DAY_RE = R"(^\d{4}-\d{2}-\d{2}$)";
// Added to the need of the coming run (the bytes it will copy) when that is above zero.
inline constexpr std::int64_t HEADROOM_BYTES = 536870912;  // 512 MiB
// One day of retention.
inline constexpr double AGE_UNIT_SECONDS = 86400.0;

// Verifies the destination, removes day folders older than `job.retention_days` (0 = none by age),
// then, when `needed_bytes` > 0, removes the oldest until the free space reaches
// needed_bytes + HEADROOM_BYTES, or refuses the run in `blocked`.
// Raises only std::filesystem::filesystem_error when the archive folder cannot be listed.
PruneResult prune(const Job& job, std::int64_t needed_bytes = 0);
// `prune` without the age rule: a run prunes by age before it plans, and for space once its plan
// says what the copy will write.
PruneResult prune_for_space(const Job& job, std::int64_t needed_bytes);

// Whether `name` is exactly "YYYY-MM-DD" and a date that exists in the Gregorian calendar.
bool is_our_day_folder(std::string_view name);

// The decisions of `prune`, over what it has measured. They read nothing but their arguments
// (and, for the age rule, the local time zone).

// The age rule: those of `days` (day folder names) that are past a retention period of
// `retention_days` at the instant `now` (seconds since the epoch), in their order. The cutoff day
// is the local date of the instant retention_days * AGE_UNIT_SECONDS before `now` (the instant is
// counted back, not the calendar, so a change of daylight-saving time near midnight can move it by
// a day); a day goes exactly when its name sorts before the cutoff day's. For days oldest first the
// result is a leading part of them. A period of 0 or less removes nothing.
std::vector<std::string> days_past_retention(const std::vector<std::string>& days, double now, int retention_days);

// What the space rule asks next, given the free space and the day folders left.
enum class SpaceStep : std::uint8_t {
    remove_oldest,  // too little free space and a day folder left: remove the oldest
    stop,           // the run fits, or the free space is unknown: remove nothing more, refuse nothing
    refuse,         // too little free space and no day folder left (or none that can go)
};

// The space rule, asked before the first removal for space and again after each one with the
// free space read anew. `free_bytes` is -1 when it could not be read; `wanted_bytes` is the need
// of the coming run plus HEADROOM_BYTES. When a removal fails, ask with days_left = 0.
SpaceStep space_step(std::int64_t free_bytes, std::int64_t wanted_bytes, std::size_t days_left);

// Whether removing the whole archive, holding `archive_bytes`, could bring `free_bytes` up to
// `wanted_bytes`; when it cannot, nothing is removed for space and the run is refused.
bool clearing_can_help(std::int64_t free_bytes, std::int64_t archive_bytes, std::int64_t wanted_bytes);

// The day folders directly inside `archive`, (name, path), oldest first. Empty when `archive` is
// not a folder. Throws std::filesystem::filesystem_error when it cannot be listed.
std::vector<std::pair<std::string, std::filesystem::path>> _day_folders(const std::filesystem::path& archive);

// (number of files, bytes) below `path`; links to folders are not entered, unreadable sizes skipped.
std::pair<std::int64_t, std::int64_t> _measure(const std::filesystem::path& path);

// Measures, logs, then deletes one day folder without following links; a day folder that is
// itself a link is not deleted. Returns the measured (files, bytes).
// Throws std::filesystem::filesystem_error when the deletion fails (what was deleted stays deleted).
std::pair<std::int64_t, std::int64_t> _remove_day(const std::string& day, const std::filesystem::path& path);

// Reads the marker again and, only while the destination still passes `destination::verify` for
// the job of `marker` (the marker read before pruning), writes `pruned_at` (only when absent) and
// `pruned_last` onto the marker as it is now and replaces the marker file atomically. Writes
// nothing when `marker` is absent, and nothing but a warning in the log when the destination no
// longer passes (its marker removed, another job's, another disk). Never throws.
void _stamp_pruned(const std::filesystem::path& root, const std::optional<destination::Marker>& marker);

}  // namespace retention
}  // namespace strandkeep
