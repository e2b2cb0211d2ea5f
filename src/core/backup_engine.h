// One backup run of one job: brings the latest copy in the job's destination up to date with
// its source folders, and moves every destination file that would be overwritten, or whose
// source is gone, into `_archive/<day>/...` instead of losing it. Nothing of the latest copy is
// ever deleted; files leave it only by being moved into the archive.
// The run never creates the destination root or any folder above it: folders are created one
// level at a time below a root that still exists and still holds its marker, so a disk that is
// unplugged mid-run stops the run instead of filling whatever disk now answers to that path.
// Thread-safety: no state between calls. `run` and everything it calls run on one thread at a
// time (the worker thread); its callbacks are called on that thread. Inside a run, the sweep and
// the destination listing run on a helper thread of the run's own, alongside the source scans,
// and files of at most one copy chunk are copied on a small pool of threads of the run's own
// (2 to 4, folder by folder); the callbacks are still called on the run's thread only.
// `_is_inside`, `_excluded`, `long_path` and `_duration` are pure and may be called from any
// thread.
// The exclusion patterns live in `patterns`, the walks in `walk` and the listings in `listing`;
// the names of the engine's written behaviour among them are reachable here as well.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/file_io.h"
#include "core/destination.h"
#include "core/listing.h"
#include "core/patterns.h"
#include "core/walk.h"
#include "settings/config_manager.h"

namespace strandkeep {

// Counters and failures of one backup run. Created when the run starts; owned by the caller
// once `run` returns. A fresh record finished at once is the empty record of a run that did
// not start.
struct Stats {
    std::int64_t scanned = 0;    // files in the copy plan
    std::int64_t new_ = 0;       // files copied that the latest copy did not have ("new")
    std::int64_t updated = 0;    // files copied over a changed file, after archiving it
    std::int64_t archived = 0;   // latest-copy files moved into the archive
    std::int64_t unchanged = 0;  // planned files that needed no copy
    std::int64_t failed = 0;     // failures: unavailable sources, failed copies and archivings
    std::int64_t bytes_copied = 0;
    // (path text, error text), in the order in which they happened.
    std::vector<std::pair<std::string, std::string>> failures;
    bool stopped = false;  // stopped on request before it finished
    double started_at = clock::now();
    double seconds = 0.0;  // the duration; 0.0 until `finish`

    // Sets `seconds` to now minus `started_at`.
    Stats& finish();
    // new + updated.
    std::int64_t copied() const { return new_ + updated; }
    // "Backup finished: %d files scanned / %s copied - new %d, updated %d, archived %d,
    //  unchanged %d, failed %d - %s"
    std::string summary() const;
};

namespace backup_engine {

using walk::TEMP_SUFFIX;
inline constexpr double MTIME_TOLERANCE = 2.0;  // seconds, inclusive
using file_io::LONG_PATH_THRESHOLD;             // characters, Windows only

// Patterns that every job excludes, ahead of its own.
inline const std::array<std::string, 14> DEFAULT_EXCLUDES = {
    "Thumbs.db", "desktop.ini", ".DS_Store", "~$*", "*.tmp", "*.sktmp",
    "hiberfil.sys", "pagefile.sys", "swapfile.sys", "$RECYCLE.BIN",
    "System Volume Information", "node_modules", "__pycache__", ".git"};

// The I/O failure that the engine counts in `Stats` rather than raising out of `run`.
// Its text is the system's description with the path concerned ("<description>: <path>"), or
// the engine's own text (for instance "size mismatch after copy (%d -> %d)").
class IoError : public std::runtime_error {
public:
    IoError(std::error_code code, const std::string& text) : std::runtime_error(text), code_(code) {}
    const std::error_code& code() const noexcept { return code_; }

private:
    std::error_code code_;
};

using listing::FileInfo;
using listing::Listing;

using ProgressFn = std::function<void(std::int64_t done, std::int64_t total, const std::string& key)>;
using walk::StopFn;

// True when a pattern excludes the entry: name and relative path (from the source folder,
// alias not included) are lower-cased with the Unicode mapping and matched whole against each
// lower-cased pattern (shell wildcards, see `patterns::Pattern`).
inline bool _excluded(std::string_view name, std::string_view relative_path, const std::vector<std::string>& patterns) {
    return patterns::Excludes(patterns).matches(name, relative_path);
}

// True when `child` is `parent` or lies below it (`walk::is_inside`).
inline bool _is_inside(const std::filesystem::path& child, const std::filesystem::path& parent) {
    return walk::is_inside(child, parent);
}

// The path to use for file operations: unchanged except on Windows, where absolute paths of
// LONG_PATH_THRESHOLD characters or more get the "\\?\" (or "\\?\UNC\") prefix.
using file_io::long_path;

// The source scan and the destination listing (`walk`): links to folders are not entered, a
// link to a file counts as that file, unlistable folders and unreadable files are skipped.
using walk::scan_dest;
using walk::scan_source;

// Same size and modification times at most MTIME_TOLERANCE apart.
bool _same_file(const FileInfo& a, const FileInfo& b);

// Creates the folder that is to hold `path`, one level at a time below `root`. Never creates
// `root` or anything above it: throws IoError (ENOENT) when root is not an existing folder
// holding the marker file, and IoError (EINVAL) when `path` is not below root. A link (or
// junction) at any level below root is never entered: IoError (ELOOP) naming it.
void _ensure_parent(const std::filesystem::path& path, const std::filesystem::path& root);

// Copies `src` to `dst` (below destination root `root`) through dst + TEMP_SUFFIX: content,
// modification time, permission bits; checks the size; renames over dst in one step. Returns
// the source size. Throws IoError; the temporary file is removed on every failure. The folders
// below root are opened one by one without following links (`dest_folders`), and the copy is
// made and renamed inside the open folder: nothing is written through a link below root. A
// source that is no longer a regular file (a pipe since the scan) fails at once.
std::int64_t copy_file(const std::filesystem::path& src, const std::filesystem::path& dst,
                       const std::filesystem::path& root);

// Moves `existing` to root/_archive/day/key (with " (n)" before the extension when taken),
// by rename, or by copy and delete when the rename fails. Returns where the file now lies.
// Throws IoError, also when a level below root on either side is a link: then nothing moves.
std::filesystem::path archive_file(const std::filesystem::path& root, std::string_view key,
                                   const std::string& day, const std::filesystem::path& existing);

// Deletes every unfinished copy (name ending in TEMP_SUFFIX) below root, the archive
// included; returns how many were deleted. A run does this within its one destination walk.
inline std::int64_t _sweep_leftovers(const std::filesystem::path& root) { return walk::sweep_leftovers(root); }

// Removes every empty folder below root, bottom-up, except root/_archive and all below it.
inline void _prune_empty_dirs(const std::filesystem::path& root) { walk::prune_empty_folders(root); }

// "59s", "1m00s", "62m05s".
std::string _duration(double seconds);

// Whether the destination root is still there: a folder holding the marker file.
bool _root_present(const std::filesystem::path& root);

// One backup run of `job` in its two steps, for a caller that decides something in between: the
// archive prune needs to know what the copy will write before it makes room for it. Each source
// and the latest copy are walked once per run. `run` is both steps at once.
class JobRun {
public:
    // `day` names the archive day folder; today's local date when absent.
    JobRun(const Job& job, ProgressFn on_progress = {}, StopFn should_stop = {},
           const std::optional<std::string>& day = std::nullopt);
    ~JobRun();
    JobRun(const JobRun&) = delete;
    JobRun& operator=(const JobRun&) = delete;

    // Checks the destination and, when it passes, scans the sources and lists the latest copy
    // (deleting unfinished copies of earlier runs on the way). False when the check fails: it is
    // logged, `check` says why, and nothing was touched.
    bool plan();
    const destination::Result& check() const;
    // What the copy will write: the sizes of the planned files that are new or changed. Archiving
    // is a rename and needs no space, so a run that copies nothing needs nothing.
    std::int64_t bytes_to_copy() const;
    // Whether a stop cut the plan short; the copy then does nothing.
    bool stopped() const;
    // Copies and archives as planned (nothing when the plan failed or was stopped), forces what
    // it wrote onto the device, logs the summary and returns the run's finished Stats.
    Stats carry_out();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One backup run of `job`. Returns the run's Stats and the destination check's Result; when
// the check fails nothing is touched and the Stats is the empty record. I/O failures are
// counted in the Stats; other failures (of a callback, for instance) escape.
// `should_stop` is asked at each scanned folder, before each file, and between the chunks of
// each copy (file_io::COPY_CHUNK_BYTES): a copy that it stops is abandoned, its temporary file
// removed, and the file's previous version stays in the latest copy, unarchived; the file counts
// as neither copied nor failed, and the run ends as stopped. A changed file's previous version is
// archived only once its successor's content is written.
// `on_progress` is called in plan order as each file is handed out; the pool copies handed-out
// files meanwhile. Before each file that the pool begins, the run's thread asks `should_stop`
// again: a stop then lets the files begun finish and begins no other. A stop seen between two
// files (or while files are handed out) lets the files handed out before it finish. Counts and
// failures are taken in plan order, as a copy of one file after the other would take them.
// `day` names the archive day folder; today's local date when absent.
std::pair<Stats, destination::Result> run(const Job& job, const ProgressFn& on_progress = {},
                                          const StopFn& should_stop = {},
                                          const std::optional<std::string>& day = std::nullopt);

}  // namespace backup_engine
}  // namespace strandkeep
