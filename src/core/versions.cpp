/*
 * Finds the versions a backup holds of a file or folder and copies them back out to a place
 * outside the backup. The constructor verifies the destination and remembers its day folders once;
 * the queries then join a slash-separated key, whose first component is a source's alias, onto the
 * latest copy under the root and onto each remembered day in the archive. Archived names may carry
 * a number, so the queries have to settle whether such a name is a file of its own or a further
 * copy of its base name. Restoring a state as of a day picks one version per file and hands each
 * to the single-file restore, which does all the writing and gathers failures in a report.
 */
#include "core/versions.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "base/file_io.h"
#include "base/path_text.h"
#include "core/backup_engine.h"
#include "core/layout.h"
#include "core/retention.h"
#include "core/walk.h"

namespace strandkeep::versions {

namespace fs = std::filesystem;

namespace {

// A key's components, or nothing when one of them could leave the folder it names ("..", ".",
// an empty one), the key is empty, or it starts in the archive.
std::optional<std::vector<std::string>> components_of(std::string_view key) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The comparison includes the end of the key, so that an empty last component is seen too. For
    // "a/" the first round takes "a" and sets start to 2, which equals the size; the second round
    // finds an empty part and the key is refused. An empty key fails the same way in its first
    // round.
    while (start <= key.size()) {
        const std::size_t end = std::min(key.find('/', start), key.size());
        std::string part(key.substr(start, end - start));
        // A NUL would cut the name short in a system call, so that another file than the one
        // checked would be opened. On Windows a backslash also separates components and a colon
        // marks a drive or a stream, so either could lead out of the folder.
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos
#ifdef _WIN32
            || part.find_first_of("\\:") != std::string::npos
#endif
        ) {
            return std::nullopt;
        }
        parts.push_back(std::move(part));
        start = end + 1;
    }
    // The first component is an alias: the archive folder is none.
    if (walk::is_archive_name(parts.front())) {
        return std::nullopt;
    }
    return parts;
}

// `count` lets a caller stop one component early: with parts.size() - 1 the result is the folder
// that holds the file, with parts.size() the entry itself. It must not exceed parts.size().
fs::path joined(fs::path base, const std::vector<std::string>& parts, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        base /= path_text::from_text(parts[i]);
    }
    return base;
}


// The error is dropped and the kind alone decides. When `info` is given it is filled in either
// case, also when the answer is false.
bool is_file(const fs::path& path, file_io::Info* info = nullptr) {
    std::error_code error;
    const file_io::Info found = file_io::status(path, error);
    if (info) {
        *info = found;
    }
    return found.kind == file_io::Kind::file;
}

// What an entry of a listed folder is, with size and time for files.
file_io::Info info_of(const file_io::Folder& folder, const file_io::Folder::Entry& entry) {
    // A listing may already carry size and time; asking the file system again for each entry would
    // slow down the walk of a large folder.
    if (entry.has_info) {
        return entry.info;
    }
    std::error_code error;
    return folder.info(entry.name, error);
}

// Matches by the end of the name, which also covers the numbered form that unused_temp_path makes,
// since the suffix stays last there.
bool is_leftover(std::string_view name) {
    const std::string_view suffix = backup_engine::TEMP_SUFFIX;
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

// Folds only the ASCII letters, byte by byte; other characters must match exactly, so "REPORT"
// finds "report" but an accented capital does not find its small letter. An empty `part` would
// match any text, which is why search turns an empty query away first.
bool contains_ignoring_case(std::string_view text, std::string_view part) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::search(text.begin(), text.end(), part.begin(), part.end(),
                       [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

// Compares size and modification time, not the bytes. The tolerance allows for file systems that
// store times more coarsely than others.
bool is_same_content(const file_io::Info& a, const Version& b) {
    return a.kind == file_io::Kind::file && a.size == b.size &&
           std::fabs(a.mtime - b.mtime) <= backup_engine::MTIME_TOLERANCE;
}

// Order for std::sort: the latest copy, then the archive from the newest day back, and within a
// day the highest number first. Day names are "YYYY-MM-DD", so comparing them as text compares the
// dates. Example: latest, 2024-05-03 number 2, 2024-05-03 number 1, 2024-04-30.
bool newer_first(const Version& a, const Version& b) {
    if (a.is_latest() != b.is_latest()) {
        return a.is_latest();
    }
    if (a.day != b.day) {
        return a.day > b.day;
    }
    return a.number > b.number;
}

// Where a restore writes its copy before it takes the file's name. Unlike a destination, the
// folder restored into is the user's, where a file of that name may be one of theirs: the copy
// would replace it and a failure would delete it, so a free name is chosen ("name.2.sktmp" ...).
fs::path unused_temp_path(const fs::path& target) {
    fs::path temp = target;
    temp += path_text::from_text(backup_engine::TEMP_SUFFIX);
    // Starts again from the target in each round, so the numbers do not pile up in the name.
    for (int n = 2; file_io::exists(temp); ++n) {
        temp = target;
        temp += path_text::from_text("." + std::to_string(n) + std::string(backup_engine::TEMP_SUFFIX));
    }
    return temp;
}

void fail(RestoreReport& report, const fs::path& path, const std::string& text) {
    report.failures.emplace_back(path_text::to_text(path), text);
}

}  // namespace

// Puts the note between stem and extension, so that the file keeps its type: "report.txt" set
// aside on 2024-05-01 becomes "report (before restore 2024-05-01).txt".
std::string kept_aside_name(const std::string& name, const std::string& day) {
    const auto [stem, extension] = layout::split_extension(name);
    return stem + " (before restore " + day + ")" + extension;
}

// Leaves `days_` empty whenever the check does not pass, and keeps the reason in `check_`. The
// days are read once here, so a day folder that a prune removes later stays in the list; the
// queries then find that its folder does not open and pass over it.
History::History(Job job) : job_(std::move(job)) {
    root_ = destination::make_absolute(path_text::from_text(job_.destination));
    check_ = destination::verify(root_, job_.id);
    if (!check_.ok()) {
        return;
    }
    try {
        // `_day_folders` either returns the whole list or throws before the loop begins, so a
        // failed listing does not leave part of the days behind.
        for (const auto& [day, path] : retention::_day_folders(destination::archive_root(root_))) {
            days_.push_back(day);
        }
    } catch (const fs::filesystem_error& e) {
        // Turns the good result of the verification into a failure, because an unreadable archive
        // would otherwise look like a backup without old versions.
        check_ = destination::Result::failure(destination::Code::missing_path,
                                              "The archive of " + path_text::to_text(root_) +
                                                  " cannot be read: " + file_io::error_text(e.code()) + ".",
                                              "Check that the backup disk is connected and readable, then try again.");
        return;
    }
    // The days arrive oldest first and are kept newest first.
    std::reverse(days_.begin(), days_.end());
}

// Gives the place in the source that a key stands for, whether or not anything is there now. A key
// of the alias alone gives the source's own path. There is no answer when none of the job's
// sources has the alias, as for a source that has been taken out of the job while its copies
// remain.
std::optional<fs::path> History::original_path(std::string_view key) const {
    const auto parts = components_of(key);
    if (!parts) {
        return std::nullopt;
    }
    for (const auto& source : job_.sources) {
        if (path_text::same_component(path_text::from_text(layout::alias_of(source)),
                                      path_text::from_text(parts->front()))) {
            fs::path path = path_text::from_text(source.path);
            for (std::size_t i = 1; i < parts->size(); ++i) {
                path /= path_text::from_text((*parts)[i]);
            }
            return path;
        }
    }
    return std::nullopt;
}

// Accepts an absolute path of an original file or a key typed by hand. The first source that
// contains the path wins. A relative text is only checked for form; whether the backup holds
// anything under it is left to the queries.
std::optional<std::string> History::key_of(std::string_view text) const {
    const fs::path path = path_text::from_text(text);
    if (path.is_absolute()) {
        const fs::path absolute = destination::make_absolute(path);
        for (const auto& source : job_.sources) {
            const fs::path source_path = destination::make_absolute(path_text::from_text(source.path));
            if (!walk::is_inside(absolute, source_path)) {
                continue;
            }
            std::string key = layout::alias_of(source);
            // Skips as many components as the source path has, which is valid only because
            // is_inside held. For a source /home/u/docs with the alias "docs", four components
            // ("/", "home", "u", "docs") are skipped in /home/u/docs/a/b.txt, which gives
            // "docs/a/b.txt".
            for (auto it = std::next(absolute.begin(), std::distance(source_path.begin(), source_path.end()));
                 it != absolute.end(); ++it) {
                if (!it->empty()) {
                    key += '/' + path_text::to_text(*it);
                }
            }
            return key;
        }
        return std::nullopt;
    }
    std::string key(text);
#ifdef _WIN32
    // Must come before the check by components_of, which refuses backslashes on Windows.
    std::replace(key.begin(), key.end(), '\\', '/');
#endif
    // Drops repeated and leading slashes, then trailing ones, since components_of would refuse the
    // empty parts they make: "docs//a/" becomes "docs/a".
    std::string tidy;
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (key[i] == '/' && (tidy.empty() || tidy.back() == '/')) {
            continue;
        }
        tidy += key[i];
    }
    while (!tidy.empty() && tidy.back() == '/') {
        tidy.pop_back();
    }
    if (!components_of(tidy)) {
        return std::nullopt;
    }
    return tidy;
}

// Lists the folder that would hold the file, in the latest copy's place and in each day, and
// collects what carries the name. An invalid key and a folder's key both give an empty list;
// restore_as_of relies on the latter to tell files from folders.
std::vector<Version> History::versions(std::string_view key) const {
    std::vector<Version> found;
    const auto parts = components_of(key);
    if (!ok() || !parts) {
        return found;
    }
    const std::string& name = parts->back();
    const fs::path latest_folder = joined(root_, *parts, parts->size() - 1);
    const std::optional<fs::path> source_file = original_path(key);

    // Whether a file of exactly this name exists in its own right, beside the latest copy's or
    // the source's file: then a numbered name has two readings.
    const auto is_own_file = [&](const std::string& candidate) {
        if (is_file(latest_folder / path_text::from_text(candidate))) {
            return true;
        }
        return source_file && is_file(source_file->parent_path() / path_text::from_text(candidate));
    };
    const auto read_of_name = layout::read_numbered_name(name);
    // The requested name may itself look numbered. If such a file exists, its archived copies
    // could equally be further copies of the base name, so each version found under it is marked
    // ambiguous.
    const bool name_is_ambiguous = read_of_name && is_own_file(name);

    file_io::Info info;
    if (is_file(latest_folder / path_text::from_text(name), &info)) {
        found.push_back({"", 1, latest_folder / path_text::from_text(name), info.size, info.mtime, name_is_ambiguous});
    }
    const fs::path archive = destination::archive_root(root_);
    for (const std::string& day : days_) {
        const fs::path folder_path = joined(archive / path_text::from_text(day), *parts, parts->size() - 1);
        file_io::Folder folder(folder_path);
        // Usual rather than an error: a day has this folder only if something from it was archived
        // then.
        if (!folder.ok()) {
            continue;
        }
        file_io::Folder::Entry entry;
        while (folder.next(entry)) {
            const std::string candidate(entry.name);
            int number = 0;
            bool ambiguous = false;
            // The exact name is tried before the numbered reading, so that a file whose own name
            // looks numbered is found as itself, with number 1.
            if (path_text::same_component(path_text::from_text(candidate), path_text::from_text(name))) {
                number = 1;
                ambiguous = name_is_ambiguous;
            } else if (const auto read = layout::read_numbered_name(candidate);
                       read && path_text::same_component(path_text::from_text(read->first),
                                                         path_text::from_text(name))) {
                number = read->second;
                ambiguous = is_own_file(candidate);
            } else {
                continue;
            }
            const file_io::Info entry_info = info_of(folder, entry);
            // A folder or a link may bear the same name as the file and is no version of it.
            if (entry_info.kind != file_io::Kind::file) {
                continue;
            }
            found.push_back({day, number, folder_path / path_text::from_text(candidate), entry_info.size,
                             entry_info.mtime, ambiguous});
        }
    }
    std::sort(found.begin(), found.end(), newer_first);
    return found;
}

// Merges the latest copy and all days into one view of a folder, so that files deleted from the
// source still show up. An empty key lists the aliases at the top; an invalid one gives nothing.
std::vector<Entry> History::list(std::string_view key) const {
    std::vector<Entry> entries;
    if (!ok()) {
        return entries;
    }
    std::vector<std::string> parts;
    if (!key.empty()) {
        const auto checked = components_of(key);
        if (!checked) {
            return entries;
        }
        parts = *checked;
    }
    const bool top = parts.empty();
    std::map<std::string, Entry> by_name;
    // Flags are only ever switched on, so the order in which the folders are read does not matter.
    // A name that was a file at one time and a folder at another is shown as a folder.
    const auto add = [&](const std::string& name, bool is_folder, bool in_latest) {
        Entry& entry = by_name[name];
        entry.name = name;
        entry.is_folder = entry.is_folder || is_folder;
        entry.in_latest = entry.in_latest || in_latest;
    };
    const auto read_folder = [&](const fs::path& path, bool in_latest) {
        // The backup's root may be reached through a link.
        file_io::Folder folder(path, /*follow_link=*/top && in_latest);
        if (!folder.ok()) {
            return;
        }
        file_io::Folder::Entry entry;
        while (folder.next(entry)) {
            const std::string name(entry.name);
            const file_io::Kind kind = entry.kind;
            if (is_leftover(name) || (kind != file_io::Kind::folder && kind != file_io::Kind::file)) {
                continue;
            }
            if (top && (kind != file_io::Kind::folder || walk::is_archive_name(name))) {
                continue;  // the top level holds the aliases; files there are no source's
            }
            add(name, kind == file_io::Kind::folder, in_latest);
        }
    };
    const fs::path latest_folder = joined(root_, parts, parts.size());
    read_folder(latest_folder, true);
    std::map<std::string, Entry> from_archive;
    // `add` writes to `by_name`, so the map is emptied for the archive pass by swapping the latest
    // names out. The second swap puts them back and leaves the archive's names in `from_archive`.
    // Both sets are needed apart, because a numbered name is judged by what the latest copy holds.
    std::swap(by_name, from_archive);
    const fs::path archive = destination::archive_root(root_);
    for (const std::string& day : days_) {
        read_folder(joined(archive / path_text::from_text(day), parts, parts.size()), false);
    }
    std::swap(by_name, from_archive);
    const std::optional<fs::path> source_folder = top ? std::nullopt : original_path(key);
    for (auto& [name, entry] : from_archive) {
        std::string shown = name;
        // Only files are numbered this way; a folder keeps its name, and so does a file that the
        // latest copy has under the same name.
        if (!entry.is_folder && !by_name.count(name)) {
            // A numbered name is a later version of its base name, unless a file of that very
            // name is in the source: then it is both, and the versions of each say so.
            const auto read = layout::read_numbered_name(name);
            const bool own = source_folder && is_file(*source_folder / path_text::from_text(name));
            if (read && !own) {
                shown = read->first;
            }
        }
        add(shown, entry.is_folder, false);
    }
    for (auto& [name, entry] : by_name) {
        entries.push_back(entry);
    }
    // The map has already put the names in order; a stable sort keeps that order within the
    // folders and within the files.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.is_folder > b.is_folder; });
    return entries;
}

// Walks the latest copy and then each day, and merges hits with the same key. Only an entry's own
// name is compared, not the folders above it. When `should_stop` answers true, the hits gathered
// so far are still returned.
std::vector<Found> History::search(std::string_view text, std::size_t limit, const StopFn& should_stop) const {
    std::map<std::string, Found> found;
    if (!ok() || text.empty()) {
        return {};
    }
    // Depth first through one tree; `prefix` is the key of `path`.
    std::function<void(const fs::path&, const std::string&, bool)> visit = [&](const fs::path& path,
                                                                              const std::string& prefix,
                                                                              bool in_latest) {
        if (should_stop && should_stop()) {
            return;
        }
        file_io::Folder folder(path, /*follow_link=*/prefix.empty());
        if (!folder.ok()) {
            return;
        }
        std::vector<std::string> subfolders;
        file_io::Folder::Entry entry;
        while (folder.next(entry)) {
            std::string name(entry.name);
            const bool is_folder = entry.kind == file_io::Kind::folder;
            if (is_leftover(name) || (!is_folder && entry.kind != file_io::Kind::file)) {
                continue;
            }
            // The archive lies inside the root and is walked day by day below; entering it here
            // would give keys that begin with the archive's name instead of an alias.
            if (prefix.empty() && (!is_folder || (in_latest && walk::is_archive_name(name)))) {
                continue;
            }
            if (is_folder) {
                subfolders.push_back(name);
            } else if (!in_latest) {
                // Done before the comparison, so that all numbered copies of a file fall into one
                // hit under the base name.
                if (const auto read = layout::read_numbered_name(name)) {
                    name = read->first;
                }
            }
            if (contains_ignoring_case(name, text)) {
                const std::string key = prefix.empty() ? name : prefix + "/" + name;
                Found& hit = found[key];
                hit.key = key;
                hit.is_folder = hit.is_folder || is_folder;
                hit.in_latest = hit.in_latest || in_latest;
            }
        }
        for (const auto& name : subfolders) {
            visit(path / path_text::from_text(name), prefix.empty() ? name : prefix + "/" + name, in_latest);
        }
    };
    visit(root_, "", true);
    const fs::path archive = destination::archive_root(root_);
    for (const std::string& day : days_) {
        visit(archive / path_text::from_text(day), "", false);
    }
    std::vector<Found> results;
    for (auto& [key, hit] : found) {
        // The limit cuts the results in key order after the whole walk; it does not shorten the
        // walk. A limit of 0 returns nothing.
        if (results.size() == limit) {
            break;
        }
        results.push_back(std::move(hit));
    }
    return results;
}

// Copies one version to `target` without overwriting what is there: a differing file is first
// moved aside under a dated name. Each call reports one restored file, one unchanged file or one
// failure.
RestoreReport History::restore(const Version& version, const fs::path& target, const std::string& today) const {
    RestoreReport report;
    const fs::path absolute = destination::make_absolute(target);
    std::error_code ignored;
    // Checked a second time with links resolved, because a path that looks outside may lead into
    // the backup through a link. The weak form is used since the target need not exist yet; it
    // yields an empty path on failure, and then only the plain comparison counts.
    const fs::path real = fs::weakly_canonical(absolute, ignored);
    const fs::path real_root = fs::weakly_canonical(root_, ignored);
    if (walk::is_inside(absolute, root_) || (!real.empty() && !real_root.empty() && walk::is_inside(real, real_root))) {
        fail(report, absolute, "a restore never writes into the backup folder; choose a folder outside it");
        return report;
    }
    const fs::path folder = absolute.parent_path();
    if (const std::error_code error = file_io::create_folders(folder)) {
        fail(report, folder, file_io::error_text(error));
        return report;
    }
    std::error_code error;
    const file_io::Info existing = file_io::status(absolute, error);
    if (existing.kind != file_io::Kind::missing && existing.kind != file_io::Kind::file) {
        fail(report, absolute, "something other than a file is in the way; move it and try again");
        return report;
    }
    // Makes a repeated restore cheap, and keeps it from setting aside a file that already matches.
    if (is_same_content(existing, version)) {
        ++report.unchanged;
        return report;
    }
    const fs::path temp = unused_temp_path(absolute);
    fs::path failed;
    // The copy is finished before the user's file is touched, so a full disk or an unreadable
    // backup leaves that file in place. The temporary name lies in the target's folder, so the
    // last step is a rename and not a second copy.
    if (!file_io::copy_with_metadata(version.file, temp, error, failed)) {
        file_io::remove_if_present(temp);
        fail(report, failed, file_io::error_text(error));
        return report;
    }
    fs::path aside;
    if (existing.kind == file_io::Kind::file) {
        const std::string name = kept_aside_name(path_text::to_text(absolute.filename()), today);
        aside = folder / path_text::from_text(name);
        // A second restore on the same day finds the dated name taken and goes on to number 2,
        // then 3, so that earlier set-aside files survive.
        for (int n = 2; file_io::exists(aside); ++n) {
            aside = folder / path_text::from_text(layout::numbered_name(name, n));
        }
        if (const std::error_code moved = file_io::rename(absolute, aside, /*replace=*/false)) {
            file_io::remove_if_present(temp);
            fail(report, absolute, file_io::error_text(moved) + " (is it open in another program?)");
            return report;
        }
    }
    // The target was free or has just been moved away. Replacing stays off in case another program
    // has created a file there in the meantime.
    if (const std::error_code placed = file_io::rename(temp, absolute, /*replace=*/false)) {
        file_io::remove_if_present(temp);
        // Gives the user's file its own name back, as the new one did not take its place.
        if (!aside.empty()) {
            file_io::rename(aside, absolute, /*replace=*/false);
        }
        fail(report, absolute, file_io::error_text(placed));
        return report;
    }
    // Reported only now, when the set-aside file really stays under its new name.
    if (!aside.empty()) {
        report.kept_aside.push_back(aside);
    }
    ++report.restored;
    return report;
}

namespace {

// The version of one file that was there at the end of `day`, gathered from several folders.
struct AsOf {
    std::optional<Version> archived;  // the first archived after the day
    std::optional<Version> latest;

    // An archived copy holds the content that was current until its day, so the state at the end
    // of `day` is the first copy archived after it. For day 2024-05-01 and copies from 04-30,
    // 05-03 and 05-07, the one from 05-03 is taken. Several copies from one day are told apart by
    // number, the lowest being the earliest. The result does not depend on the order of the
    // offers.
    void offer(const Version& version, const std::string& day) {
        if (version.is_latest()) {
            latest = version;
        } else if (version.day > day && (!archived || version.day < archived->day ||
                                         (version.day == archived->day && version.number < archived->number))) {
            archived = version;
        }
    }
    // Without a later archived copy the file has not been replaced since, so the latest copy
    // stands. Null means that the file was already gone by then. The pointer refers into this
    // object and is valid only while it is unchanged.
    const Version* chosen() const { return archived ? &*archived : latest ? &*latest : nullptr; }
};

void merge(RestoreReport& into, RestoreReport&& part) {
    into.restored += part.restored;
    into.unchanged += part.unchanged;
    std::move(part.kept_aside.begin(), part.kept_aside.end(), std::back_inserter(into.kept_aside));
    std::move(part.failures.begin(), part.failures.end(), std::back_inserter(into.failures));
}

}  // namespace

// Restores a file or a whole folder into `to`, under the key's last component. A file is handled
// through versions; for a folder the versions are gathered first and written afterwards. Folders
// come into being only as parents of restored files, so empty ones do not reappear.
RestoreReport History::restore_as_of(std::string_view key, const std::string& day, const fs::path& to,
                                     const std::string& today, const StopFn& should_stop) const {
    RestoreReport report;
    const auto parts = components_of(key);
    if (!ok() || !parts) {
        fail(report, path_text::from_text(key), "no such file or folder in this backup");
        return report;
    }
    const fs::path target = to / path_text::from_text(parts->back());

    // Any version under this exact key makes it a file. If none of them was current on the day,
    // the report comes back empty, without a failure.
    if (const std::vector<Version> found = versions(key); !found.empty()) {
        AsOf as_of;
        for (const Version& version : found) {
            as_of.offer(version, day);
        }
        if (const Version* chosen = as_of.chosen()) {
            merge(report, restore(*chosen, target, today));
        }
        return report;
    }

    // A folder: every file below it in the latest copy and in each day, by relative path.
    std::map<std::string, AsOf> files;
    const std::optional<fs::path> source_folder = original_path(key);
    std::function<void(const fs::path&, const std::string&, const std::string&)> visit =
        [&](const fs::path& path, const std::string& relative, const std::string& version_day) {
            if (should_stop && should_stop()) {
                report.stopped = true;
                return;
            }
            file_io::Folder folder(path);
            if (!folder.ok()) {
                return;
            }
            std::vector<std::string> subfolders;
            file_io::Folder::Entry entry;
            while (folder.next(entry)) {
                const std::string name(entry.name);
                if (is_leftover(name)) {
                    continue;
                }
                const std::string inner = relative.empty() ? name : relative + "/" + name;
                if (entry.kind == file_io::Kind::folder) {
                    subfolders.push_back(name);
                    continue;
                }
                const file_io::Info info = info_of(folder, entry);
                if (info.kind != file_io::Kind::file) {
                    continue;
                }
                Version version{version_day, 1, path / path_text::from_text(name), info.size, info.mtime, false};
                std::string file_key = inner;
                if (!version.is_latest()) {
                    // Read as its own file where the latest copy or the source has that name.
                    const auto read = layout::read_numbered_name(name);
                    const fs::path relative_path = path_text::from_text(inner);
                    // `files` already holds the names of the latest copy at this point, because
                    // that tree is visited first.
                    const bool own = files.count(inner) != 0 ||
                                     (source_folder && is_file(*source_folder / relative_path));
                    if (read && !own) {
                        // Files the copy under its base name and keeps the number, which `offer`
                        // needs to order copies from the same day.
                        file_key = relative.empty() ? read->first : relative + "/" + read->first;
                        version.number = read->second;
                    }
                }
                files[file_key].offer(version, day);
            }
            for (const auto& name : subfolders) {
                visit(path / path_text::from_text(name), relative.empty() ? name : relative + "/" + name,
                      version_day);
            }
        };
    // Has to run before the days: the names it enters in `files` decide how numbered names in the
    // archive are read.
    visit(joined(root_, *parts, parts->size()), "", "");
    const fs::path archive = destination::archive_root(root_);
    for (const std::string& archive_day : days_) {
        visit(joined(archive / path_text::from_text(archive_day), *parts, parts->size()), "", archive_day);
    }
    for (const auto& [relative, as_of] : files) {
        // A stop while gathering leaves some days unread, and a choice from part of them could be
        // the wrong version, so nothing is written then. A stop during the writing keeps the files
        // already restored and ends between two files.
        if (report.stopped || (should_stop && should_stop())) {
            report.stopped = true;
            break;
        }
        if (const Version* chosen = as_of.chosen()) {
            merge(report, restore(*chosen, target / path_text::from_text(relative), today));
        }
    }
    return report;
}

}  // namespace strandkeep::versions
