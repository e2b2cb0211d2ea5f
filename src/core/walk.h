// The walks of a backup run over folder trees: the scan of a source into the copy plan, the
// listing of the destination's latest copy, the sweep of unfinished copies and the removal of
// empty folders. Every walk lists each folder once through the file-system layer, never enters a
// link to a folder, and skips a folder that cannot be listed (the source scan can report it). The listing walks visit
// entries in ascending code-point order of their relative paths, so their listings arrive
// sorted. The scans and the destination walk read folders ahead of themselves on `readers`
// threads of their own (folder_reader), so that a network folder has several requests in flight;
// what they report, and when they ask whether to stop, is the same with any number of readers.
// Thread-safety: no shared state. A run calls `walk_destination` on its helper thread while
// its own thread scans the sources; the two never touch the same folders. The callbacks a walk is
// given (stop queries) are only called on the thread that called the walk. `is_inside` is pure
// and may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/folder_reader.h"
#include "core/listing.h"
#include "core/patterns.h"

namespace strandkeep::walk {

// Asked at each folder before it is entered; a yes ends the walk with what was found so far.
using StopFn = std::function<bool()>;

// The separator of relative path texts and plan keys: the system's own.
inline constexpr char SEPARATOR = static_cast<char>(std::filesystem::path::preferred_separator);

// Suffix of unfinished copies: a copy is written under its name followed by this, then renamed.
inline constexpr std::string_view TEMP_SUFFIX = ".sktmp";

// True when `name` is the archive folder's name in any case (the Unicode lower-case mapping).
bool is_archive_name(std::string_view name);

// True when `child` is `parent` or lies below it (whole components; without regard to case on
// Windows, where paths on different drives or shares are never inside one another).
bool is_inside(const std::filesystem::path& child, const std::filesystem::path& parent);

// Every file below `root` as relative path -> (size, mtime), excluded entries and the folders
// in `skip` (with everything below them) left out. A link to a file counts as that file;
// unreadable files are skipped silently.
listing::Listing scan_source(const std::filesystem::path& root, const std::vector<std::string>& patterns,
                             const std::vector<std::filesystem::path>& skip, const StopFn& should_stop = {},
                             std::size_t readers = folder_reader::DEFAULT_READERS);

// Where `scan_source_into` puts what it finds.
struct SourceOutput {
    listing::Listing& files;    // each file is added as prefix + relative path, with `tag`
    std::string_view prefix;    // the plan's "alias" + separator
    std::uint32_t tag = 0;      // the source's number in the plan
    // When given, pipes, sockets and devices (and links to them) that no pattern excludes are
    // added here (relative paths), so that the run can count them as files it could not copy;
    // when absent they are skipped.
    std::vector<std::string>* specials = nullptr;
    // When given, every folder that could not be listed, whole or in part (relative path, empty
    // for the source folder itself, and the system's error), is added here, so that the run can
    // count it and keep its copy; when absent such folders are skipped silently.
    std::vector<std::pair<std::string, std::error_code>>* unlistable = nullptr;
    // When given, receives the number of entries of the source folder itself, excluded ones
    // included: 0 tells an empty folder (an empty mount point) from one whose files are all
    // excluded.
    std::size_t* top_entries = nullptr;
};

// `scan_source` with patterns compiled once for several sources, into a listing the caller
// seals.
void scan_source_into(const std::filesystem::path& root, const patterns::Excludes& excludes,
                      const std::vector<std::filesystem::path>& skip, const StopFn& should_stop, SourceOutput out,
                      std::size_t readers = folder_reader::DEFAULT_READERS);

// The destination listing: every file below `root` outside the root's "_archive" folder (any
// case), without the marker, the probe and unfinished copies. Empty when root is no folder.
listing::Listing scan_dest(const std::filesystem::path& root, const StopFn& should_stop = {},
                           std::size_t readers = folder_reader::DEFAULT_READERS);

// Deletes every unfinished copy (name ending in TEMP_SUFFIX) below root, the archive
// included; returns how many were deleted. Files that cannot be deleted stay.
std::int64_t sweep_leftovers(const std::filesystem::path& root);

// Removes every empty folder below root, bottom-up, except root/_archive and all below it.
// Failures are ignored.
void prune_empty_folders(const std::filesystem::path& root);

// What one walk of the destination gives the run: the listing, the sweep of unfinished copies
// and the folders that may be empty when the run ends.
struct DestinationWalk {
    listing::Listing listing;  // sealed
    std::int64_t swept = 0;
    // Folders of the latest copy (relative paths) that held nothing but folders, once their
    // unfinished copies were deleted. Any other folder can only become empty by losing files
    // during the run, which the run notes itself.
    std::vector<std::string> maybe_empty;
    // A root folder that the listing leaves out but the removal of empty folders does not (an
    // archive name in another case, where case matters): that removal walks the whole tree.
    bool prune_everything = false;
};

// The sweep, the listing and the search for empty folders in one walk. Unfinished copies are
// deleted as their folder is listed; they are never part of the listing either way. The
// archive, which the listing leaves out, is swept afterwards, and so is the rest of the tree
// when a stop cut the walk short: the sweep always covers the whole destination.
void walk_destination(const std::filesystem::path& root, const StopFn& should_stop, DestinationWalk& out,
                      std::size_t readers = folder_reader::DEFAULT_READERS);

// Removes those of the given folders of the latest copy (relative paths) that are empty, deepest
// first, and every parent that this empties. Gives the same result as `prune_empty_folders`
// when the given folders include every one that can be empty. The root, the archive and links
// to folders are never removed; failures are ignored.
void prune_folders(const std::filesystem::path& root, const std::vector<std::string>& relatives);

}  // namespace strandkeep::walk
