// Every earlier version of a job's files, read from its destination as the runs left it: the
// latest copy (alias / relative path) and the archive's day folders (_archive / day / alias /
// relative path, a second and later version of a day named "name (n).ext"). Nothing is stored
// beside the destination's own layout: each question reads the folders it concerns, and only
// those (the versions of one file read one folder per archive day, never the whole archive).
//
// Paths inside a job are keys: the alias, then the relative path, joined by "/" whatever the
// system ("Documents/Reports/q3.xlsx").
//
// Restores copy a version out of the destination, never into it, and delete nothing: a file in
// the way is first kept beside itself as "name (before restore DATE).ext".
//
// Thread-safety: a `History` only reads after its construction and may be asked from several
// threads; restores write only where they are told.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/destination.h"
#include "settings/config_manager.h"

namespace strandkeep::versions {

// One version of a file.
struct Version {
    std::string day;   // the archive day ("2026-12-01"); empty for the latest copy
    int number = 1;    // n of "name (n).ext": the n-th version archived that day; 1 for the first
    std::filesystem::path file;  // where it lies in the destination
    std::int64_t size = 0;
    double mtime = 0.0;  // seconds since the epoch
    // The layout cannot tell this entry's two readings apart: its name is a numbered name
    // ("report (2).docx") and a file of that very name also exists in the latest copy or the
    // source. It is then listed among the versions of both, marked in both.
    bool ambiguous = false;

    bool is_latest() const { return day.empty(); }
};

// One entry of a folder as the history knows it.
struct Entry {
    std::string name;
    bool is_folder = false;
    bool in_latest = false;  // false: only in the archive (deleted from the source)
};

// A file or folder found by a search.
struct Found {
    std::string key;
    bool is_folder = false;
    bool in_latest = false;
};

using StopFn = std::function<bool()>;

// What a restore did. Failures are (path, error text), in the order they happened.
struct RestoreReport {
    std::int64_t restored = 0;   // files copied out of the destination
    std::int64_t unchanged = 0;  // files already there as they were (nothing written)
    std::vector<std::filesystem::path> kept_aside;  // files that were in the way, as now named
    std::vector<std::pair<std::string, std::string>> failures;
    bool stopped = false;
};

// "report (before restore 2026-12-15).docx" for "report.docx".
std::string kept_aside_name(const std::string& name, const std::string& day);

// The history of one job's destination.
class History {
public:
    // Checks the destination as a run would (connected, this job's marker, this volume) and lists
    // its archive days. Reads only; `check()` says what is wrong when the check failed.
    explicit History(Job job);

    const destination::Result& check() const { return check_; }
    bool ok() const { return check_.ok(); }
    const Job& job() const { return job_; }
    const std::filesystem::path& root() const { return root_; }
    // The archive's day folders, newest first.
    const std::vector<std::string>& days() const { return days_; }

    // Every version of the file at `key`, newest first: the latest copy, then the days from the
    // newest, and within a day the later number first. Empty when there is none.
    std::vector<Version> versions(std::string_view key) const;

    // The entries of the folder `key` ("" for the job's top level: its aliases, those of the
    // archive included) in the latest copy and in every day folder, numbered names read as their
    // base name. Folders first, then files, each by name.
    std::vector<Entry> list(std::string_view key) const;

    // Files and folders whose name contains `text` (letter case ignored for ASCII letters), in the
    // latest copy and the archive, aliases that no source has any more included. At most `limit`
    // results, by key.
    std::vector<Found> search(std::string_view text, std::size_t limit = 1000, const StopFn& should_stop = {}) const;

    // Where `key` came from: the source folder of its alias joined with the rest; nothing when no
    // source of the job has that alias now.
    std::optional<std::filesystem::path> original_path(std::string_view key) const;
    // The key of a path inside one of the job's sources, or of a key written with either
    // separator; nothing when `text` is an absolute path outside every source.
    std::optional<std::string> key_of(std::string_view text) const;

    // Copies `version` to the file `target`. A different file already at `target` is first
    // renamed to its kept-aside name (with `today` as DATE); an identical one is left as it is.
    // Refused when `target` lies inside the destination.
    RestoreReport restore(const Version& version, const std::filesystem::path& target, const std::string& today) const;

    // Restores the file or folder `key` as it was at the end of `day` into the folder `to` (which
    // then holds it under its own name): for each file, the first version archived after that
    // day, or the latest copy when none was; a file archived on or before that day and not in
    // the latest copy had gone by then and is left out. Files added after that day cannot be told
    // apart and come as they are now.
    RestoreReport restore_as_of(std::string_view key, const std::string& day, const std::filesystem::path& to,
                                const std::string& today, const StopFn& should_stop = {}) const;

private:
    Job job_;
    std::filesystem::path root_;
    destination::Result check_;
    std::vector<std::string> days_;
};

}  // namespace strandkeep::versions
