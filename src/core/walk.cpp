#include "core/walk.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "base/file_io.h"
#include "base/path_text.h"
#include "core/destination.h"
#include "core/folder_reader.h"

namespace strandkeep::walk {
namespace {

namespace fs = std::filesystem;
using file_io::Folder;
using file_io::Kind;
using listing::FileInfo;
using listing::Listing;

// `folder` joined with `name` into `out`, whose buffer is reused (just the name when `folder` is
// empty, as at the top of a tree): the walks build one such path per entry, and a fresh text for
// each would cost a heap allocation per file.
void assign_joined(std::string& out, std::string_view folder, std::string_view name) {
    out.assign(folder);
    if (!out.empty() && out.back() != SEPARATOR) {
        out += SEPARATOR;
    }
    out += name;
}

std::string join_text(std::string_view folder, std::string_view name) {
    std::string out;
    out.reserve(folder.size() + 1 + name.size());
    assign_joined(out, folder, name);
    return out;
}

bool ends_with_temp_suffix(std::string_view name) {
    return name.size() >= TEMP_SUFFIX.size() && name.substr(name.size() - TEMP_SUFFIX.size()) == TEMP_SUFFIX;
}

bool is_archive_name_at_root(std::string_view name) { return is_archive_name(name); }

// Opens a folder that a walk reached by its path: only a walk's starting folder may be a link.
Folder open_folder(const std::string& folder_text, bool at_root) {
    return Folder(path_text::from_text(folder_text), at_root);
}

// The walks that list files count a link as what it leads to: a link to a regular file is that
// file (with its target's size and time), a link to a pipe, socket or device is special, any
// other link (to a folder, or broken) is `other`. Entries that are no link keep their kind.
void resolve_link(const Folder& folder, Folder::Entry& entry) {
    if (entry.kind != Kind::link) {
        return;
    }
    std::error_code error;
    const file_io::Info target = folder.target(entry.name, error);
    if (target.kind == Kind::file) {
        entry.kind = Kind::file;
        entry.has_info = true;
        entry.info = target;
    } else {
        entry.kind = target.kind == Kind::special ? Kind::special : Kind::other;
    }
}

// Size and time of a file entry; false when they cannot be read (it went meanwhile, no
// permission) or it is no regular file any more.
bool read_info(const Folder& folder, const Folder::Entry& entry, FileInfo& out) {
    if (entry.has_info) {
        out = {entry.info.size, entry.info.mtime};
        return true;
    }
    std::error_code error;
    const file_io::Info info = folder.info(entry.name, error);
    if (info.kind != Kind::file) {
        return false;
    }
    out = {info.size, info.mtime};
    return true;
}

using folder_reader::SortedFolder;

// Walks a tree depth-first in ascending code-point order of relative paths. At each folder,
// before it is entered, `should_stop` may end the walk. `read` (open folder, sorted folder) fills
// a folder's entries from its listing: the files to report, the subfolders to enter and what it
// sets aside; it runs on `readers` threads that read folders ahead of the walk (see
// folder_reader), and on the walk's own with none. `on_enter` (sorted folder) acts on a folder's
// set-aside names as the walk enters it; `on_file` (relative path, info) is called for each file.
// `on_unlistable` (relative path, error) hears of each folder that could not be opened, or whose
// listing broke off (what was listed of it is still walked). All three are called on the walk's
// thread in the walk's order, whatever the number of readers.
// The entry's path is rebuilt in one buffer and the folders' buffers serve again: past the first
// folders, the walk allocates nothing per file.
template <typename OnEnter, typename OnFile, typename OnUnlistable>
void walk_sorted(const std::string& root_text, const StopFn& should_stop, folder_reader::ReadFn read,
                 std::size_t readers, OnEnter&& on_enter, OnFile&& on_file, OnUnlistable&& on_unlistable) {
    folder_reader::Reader reader(root_text, std::move(read), readers);
    std::vector<std::unique_ptr<SortedFolder>> levels;  // the folders entered and not yet finished
    const auto enter = [&](const std::string& relative) {
        if (should_stop && should_stop()) {
            return false;
        }
        std::unique_ptr<SortedFolder> folder = reader.take(relative);
        if (!folder->opened) {
            on_unlistable(relative, folder->error);
            reader.give_back(std::move(folder));
            return true;
        }
        on_enter(*folder);
        if (folder->error) {
            on_unlistable(folder->relative(), folder->error);
        }
        levels.push_back(std::move(folder));
        return true;
    };
    std::string relative;
    if (!enter(relative)) {
        return;
    }
    while (!levels.empty()) {
        SortedFolder& folder = *levels.back();
        const SortedFolder::Entry* entry = folder.next();
        if (entry == nullptr) {
            reader.give_back(std::move(levels.back()));
            levels.pop_back();
            continue;
        }
        assign_joined(relative, folder.relative(), folder.name(*entry));
        if (!entry->folder) {
            on_file(relative, entry->info);
        } else if (!enter(relative)) {
            return;
        }
    }
}

// The destination walks skip what they cannot list: the run's own writes there fail and count.
void ignore_unlistable(const std::string& /*relative*/, const std::error_code& /*error*/) {}

// Fills a destination folder's entries for the listing. With `mark_leftovers`, also marks the
// names of unfinished copies there (every entry but a folder whose name has the suffix), and
// notes whether the folder holds nothing but subfolders and such leftovers.
void read_dest_folder(Folder& listed, SortedFolder& folder, bool mark_leftovers) {
    const bool at_root = folder.relative().empty();
    bool holds_other = false;
    Folder::Entry entry;
    while (listed.next(entry)) {
        resolve_link(listed, entry);
        if (entry.kind == Kind::folder) {
            if (!(at_root && is_archive_name_at_root(entry.name))) {
                folder.add_folder(entry.name);
            }
            continue;
        }
        if (ends_with_temp_suffix(entry.name)) {
            if (mark_leftovers) {
                folder.marked.emplace_back(entry.name);
            } else {
                holds_other = true;
            }
            continue;
        }
        holds_other = true;
        if (entry.kind != Kind::file) {
            continue;
        }
        if (at_root && (entry.name == destination::MARKER_NAME || entry.name == destination::PROBE_NAME)) {
            continue;
        }
        if (FileInfo info; read_info(listed, entry, info)) {
            folder.add_file(entry.name, info);
        }
    }
    folder.folders_only = !holds_other;
}

// Removes the empty folders below `folder_text`; the caller decides about the folder itself.
// Returns whether the folder held nothing but (now removed) folders. Links count as entries,
// never as folders.
bool prune_below(const std::string& folder_text, bool at_root) {
    std::vector<std::string> subfolders;
    bool holds_other = false;
    {
        Folder listed = open_folder(folder_text, at_root);
        if (!listed.ok()) {
            return false;
        }
        Folder::Entry entry;
        while (listed.next(entry)) {
            if (entry.kind != Kind::folder) {
                holds_other = true;
            } else if (at_root &&
                       path_text::same_component(path_text::from_text(entry.name), destination::ARCHIVE_DIRNAME)) {
                holds_other = true;
            } else {
                subfolders.emplace_back(entry.name);
            }
        }
    }  // closed before descending, so deep trees do not pile up open folders
    for (const auto& name : subfolders) {
        const std::string child = join_text(folder_text, name);
        if (prune_below(child, false)) {
            // Removal tells whether it is empty now, children gone; a failure is ignored.
            file_io::remove_folder(path_text::from_text(child));
        }
    }
    return !holds_other;
}

// Deletes the unfinished copies below `root_text`, listing folders on `readers` threads (an
// archive on a network folder is a large tree). Links count as entries, never as folders.
std::int64_t sweep_below(const std::string& root_text, std::size_t readers = folder_reader::DEFAULT_READERS) {
    std::int64_t deleted = 0;
    const auto read = [](Folder& listed, SortedFolder& folder) {
        Folder::Entry entry;
        while (listed.next(entry)) {
            if (entry.kind == Kind::folder) {
                folder.add_folder(entry.name);
            } else if (ends_with_temp_suffix(entry.name)) {
                folder.marked.emplace_back(entry.name);
            }
        }
    };
    std::string folder_text;
    const auto on_enter = [&](const SortedFolder& folder) {
        if (folder.marked.empty()) {
            return;
        }
        folder_text = folder.relative().empty() ? root_text : join_text(root_text, folder.relative());
        for (const auto& name : folder.marked) {
            if (!file_io::remove_file(path_text::from_text(join_text(folder_text, name)))) {
                ++deleted;
            }
        }
    };
    walk_sorted(
        root_text, {}, read, readers, on_enter, [](const std::string& /*file*/, const FileInfo& /*info*/) {},
        ignore_unlistable);
    return deleted;
}

}  // namespace

bool is_archive_name(std::string_view name) {
    std::u32string lowered;
    patterns::append_lower(lowered, name);
    return lowered == U"_archive";
}

bool is_inside(const fs::path& child, const fs::path& parent) {
    const fs::path c = destination::make_absolute(child);
    const fs::path p = destination::make_absolute(parent);
    auto ci = c.begin();
    for (auto pi = p.begin(); pi != p.end(); ++pi, ++ci) {
        if (ci == c.end() || !path_text::same_component(*ci, *pi)) {
            return false;
        }
    }
    return true;
}

void scan_source_into(const fs::path& root, const patterns::Excludes& excludes, const std::vector<fs::path>& skip,
                      const StopFn& should_stop, SourceOutput out, std::size_t readers) {
    const fs::path root_absolute = destination::make_absolute(root);
    // Only folders to skip that lie inside the source, or contain it, can match a subfolder.
    std::vector<fs::path> relevant;
    for (const auto& folder : skip) {
        const fs::path absolute = destination::make_absolute(folder);
        if (is_inside(absolute, root_absolute) || is_inside(root_absolute, absolute)) {
            relevant.push_back(absolute);
        }
    }
    const auto skipped = [&](const std::string& folder_relative, std::string_view name) {
        if (relevant.empty()) {
            return false;
        }
        const fs::path absolute = root_absolute / path_text::from_text(join_text(folder_relative, name));
        return std::any_of(relevant.begin(), relevant.end(), [&](const fs::path& s) { return is_inside(absolute, s); });
    };
    // Runs on the reading threads, several at once: it reads `excludes` and `relevant` only.
    const auto read = [&](Folder& listed, SortedFolder& folder) {
        const std::string& folder_relative = folder.relative();
        std::u32string lowered_folder, lowered_name, lowered_relative;
        if (!folder_relative.empty()) {
            patterns::append_lower_path(lowered_folder, folder_relative);
            lowered_folder += patterns::MATCH_SEPARATOR;
        }
        Folder::Entry entry;
        while (listed.next(entry)) {
            ++folder.listed;
            resolve_link(listed, entry);
            const bool wanted = entry.kind == Kind::file || entry.kind == Kind::folder ||
                                (entry.kind == Kind::special && out.specials != nullptr);
            if (!wanted) {
                continue;
            }
            lowered_name.clear();
            patterns::append_lower(lowered_name, entry.name);
            lowered_relative = lowered_folder;
            lowered_relative += lowered_name;
            const bool excluded = excludes.matches_lowered(lowered_name, lowered_relative);
            if (entry.kind == Kind::special) {
                if (!excluded) {
                    folder.marked.emplace_back(entry.name);
                }
            } else if (entry.kind == Kind::file) {
                if (FileInfo info; !excluded && read_info(listed, entry, info)) {
                    folder.add_file(entry.name, info);
                }
            } else if (!excluded && !skipped(folder_relative, entry.name)) {
                folder.add_folder(entry.name);
            }
        }
    };
    const auto on_enter = [&](const SortedFolder& folder) {
        if (folder.relative().empty() && out.top_entries != nullptr) {
            *out.top_entries += folder.listed;
        }
        for (const auto& name : folder.marked) {
            out.specials->push_back(join_text(folder.relative(), name));
        }
    };
    walk_sorted(
        path_text::to_text(root), should_stop, read, readers, on_enter,
        [&](const std::string& file, const FileInfo& info) { out.files.add(file, info, out.tag, out.prefix); },
        [&](const std::string& relative, const std::error_code& error) {
            if (out.unlistable != nullptr) {
                out.unlistable->emplace_back(relative, error);
            }
        });
}

Listing scan_source(const fs::path& root, const std::vector<std::string>& patterns, const std::vector<fs::path>& skip,
                    const StopFn& should_stop, std::size_t readers) {
    Listing out;
    scan_source_into(root, patterns::Excludes(patterns), skip, should_stop, SourceOutput{out, {}, 0, nullptr},
                     readers);
    out.seal();
    return out;
}

Listing scan_dest(const fs::path& root, const StopFn& should_stop, std::size_t readers) {
    Listing out;
    if (file_io::is_folder(root)) {
        walk_sorted(
            path_text::to_text(root), should_stop,
            [](Folder& listed, SortedFolder& folder) { read_dest_folder(listed, folder, false); }, readers,
            [](const SortedFolder& /*folder*/) {}, [&](const std::string& file, const FileInfo& info) { out.add(file, info); },
            ignore_unlistable);
    }
    out.seal();
    return out;
}

std::int64_t sweep_leftovers(const fs::path& root) {
    if (!file_io::is_folder(root)) {
        return 0;
    }
    return sweep_below(path_text::to_text(root));
}

void prune_empty_folders(const fs::path& root) {
    if (!file_io::is_folder(root)) {
        return;
    }
    prune_below(path_text::to_text(root), true);
}

void walk_destination(const fs::path& root, const StopFn& should_stop, DestinationWalk& out, std::size_t readers) {
    if (!file_io::is_folder(root)) {
        return;
    }
    const std::string root_text = path_text::to_text(root);
    bool walk_ended = false;
    // The unfinished copies are deleted as the walk enters their folder, on the walk's thread: the
    // reading threads only list, so a folder read ahead and never entered is left to the sweep.
    std::string folder_text;
    const auto on_enter = [&](const SortedFolder& folder) {
        bool all_deleted = true;
        if (!folder.marked.empty()) {
            folder_text = folder.relative().empty() ? root_text : join_text(root_text, folder.relative());
        }
        for (const auto& name : folder.marked) {
            if (file_io::remove_file(path_text::from_text(join_text(folder_text, name)))) {
                all_deleted = false;
            } else {
                ++out.swept;
            }
        }
        if (!folder.relative().empty() && folder.folders_only && all_deleted) {
            out.maybe_empty.push_back(folder.relative());
        }
    };
    const auto stop = [&] {
        walk_ended = should_stop && should_stop();
        return walk_ended;
    };
    walk_sorted(
        root_text, stop, [](Folder& listed, SortedFolder& folder) { read_dest_folder(listed, folder, true); }, readers,
        on_enter, [&](const std::string& file, const FileInfo& info) { out.listing.add(file, info); },
        ignore_unlistable);
    out.listing.seal();
    if (walk_ended) {
        out.swept += sweep_below(root_text, readers);
        return;
    }
    // The root's archive-named folders, which the listing did not enter.
    std::vector<std::string> archive_folders;
    {
        Folder listed = open_folder(root_text, true);
        Folder::Entry entry;
        while (listed.next(entry)) {
            if (entry.kind == Kind::folder && is_archive_name_at_root(entry.name)) {
                archive_folders.emplace_back(entry.name);
            }
        }
    }
    for (const auto& name : archive_folders) {
        out.swept += sweep_below(join_text(root_text, name), readers);
        if (!path_text::same_component(path_text::from_text(name), destination::ARCHIVE_DIRNAME)) {
            out.prune_everything = true;
        }
    }
}

void prune_folders(const fs::path& root, const std::vector<std::string>& relatives) {
    const std::string root_text = path_text::to_text(root);
    std::map<std::size_t, std::set<std::string>, std::greater<>> by_depth;
    const auto note = [&](std::string relative) {
        const std::string_view first = std::string_view(relative).substr(0, relative.find(SEPARATOR));
        if (first.empty() || path_text::same_component(path_text::from_text(first), destination::ARCHIVE_DIRNAME)) {
            return;
        }
        const auto depth = static_cast<std::size_t>(std::count(relative.begin(), relative.end(), SEPARATOR));
        by_depth[depth].insert(std::move(relative));
    };
    for (const auto& relative : relatives) {
        note(relative);
    }
    while (!by_depth.empty()) {
        const std::set<std::string> level = std::move(by_depth.begin()->second);
        by_depth.erase(by_depth.begin());
        for (const auto& relative : level) {
            // The layer never removes a link to a folder, which is how such a link stays.
            if (file_io::remove_folder(path_text::from_text(join_text(root_text, relative)))) {
                continue;  // not empty, a link, or not removable: its parents stay too
            }
            if (const auto cut = relative.rfind(SEPARATOR); cut != std::string::npos) {
                note(relative.substr(0, cut));
            }
        }
    }
}

}  // namespace strandkeep::walk
