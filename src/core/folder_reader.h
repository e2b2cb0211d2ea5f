// Folders read ahead of a depth-first walk, several at once. A walk of a network folder spends
// its time waiting for one request after another; here a small, bounded set of threads lists
// and stats the folders that the walk will enter next, and hands each one over, sorted, when the
// walk enters it. The walk itself, and so the order in which it reports, stays one-at-a-time.
// Thread-safety: a Reader is driven by one thread (the walk's). Its read function runs on the
// reader's threads and on the walk's, several calls at once, each on a folder of its own: it must
// touch nothing but the folder it is given and state it only reads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "core/listing.h"

namespace strandkeep::folder_reader {

// How many folders a walk reads at once by default: enough requests in flight to hide most of a
// network folder's round trips (8 to 16 gain about the same behind 1 ms per request); on a local
// disk they share the stats of a warm cache out over the processors.
inline constexpr std::size_t DEFAULT_READERS = 12;

// One folder's entries as a walk visits them: sorted so that handling files and descending into
// folders in this order yields relative paths in ascending code-point order (a folder sorts as
// its name followed by the separator). The listings then arrive sorted and `seal` has no sort
// to do. Names lie back to back in one text, so a large folder costs no string per entry.
class SortedFolder {
public:
    struct Entry {
        std::uint32_t offset = 0;
        std::uint32_t length = 0;  // without the folder's separator
        bool folder = false;
        listing::FileInfo info;
    };

    // Empties the folder for the one at `relative`, keeping the buffers' capacity.
    void reset(std::string_view relative);

    const std::string& relative() const { return relative_; }

    void add_file(std::string_view name, listing::FileInfo info) { add(name, false, info); }
    void add_folder(std::string_view name) { add(name, true, {}); }
    void sort();

    // The next entry in order, or nullptr when all have been visited.
    const Entry* next() { return next_ < entries_.size() ? &entries_[next_++] : nullptr; }
    std::string_view name(const Entry& entry) const { return {names_.data() + entry.offset, entry.length}; }
    const std::vector<Entry>& entries() const { return entries_; }

    // Whether the folder could be opened, and the error of its opening or of its listing (which
    // may break off with part of the folder listed).
    bool opened = false;
    std::error_code error;
    // What the read function sets aside for the walk, which acts on it when it enters the folder:
    // names in listing order (unfinished copies to delete, specials to report), the count of
    // every entry the listing gave, and whether the folder holds nothing but subfolders and such
    // names.
    std::vector<std::string> marked;
    std::size_t listed = 0;
    bool folders_only = false;
    std::exception_ptr failure;  // thrown by the read function on a reader's thread

private:
    void add(std::string_view name, bool folder, listing::FileInfo info);
    std::string_view sort_text(const Entry& entry) const {
        return {names_.data() + entry.offset, entry.length + (entry.folder ? 1u : 0u)};
    }

    std::string relative_;
    std::string names_;
    std::vector<Entry> entries_;
    std::size_t next_ = 0;
};

// Fills a folder from its open listing: the files to report, the subfolders to enter, and what
// the walk should act on. The Reader sorts it afterwards.
using ReadFn = std::function<void(file_io::Folder& listed, SortedFolder& folder)>;

// Reads the folders of the tree at `root_text` for one depth-first walk in ascending order of
// relative paths, which is the order in which the walk must `take` them. After a folder has been
// read, its subfolders are read in that order by up to `readers` threads, at most a few times
// that many folders ahead of the walk. With `readers` 0 each folder is read when it is taken, on
// the walk's thread. Links to folders are never entered; only the root may be one.
class Reader {
public:
    Reader(std::string root_text, ReadFn read, std::size_t readers);
    // Stops reading ahead and waits for the reads under way.
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The folder at `relative` ("" for the root), read and sorted; waits for it when a thread is
    // reading it, reads it here when none has started. REQUIRES: `relative` is the root or a
    // subfolder of a folder taken before, and comes after every folder taken before it.
    // Rethrows what its read threw.
    std::unique_ptr<SortedFolder> take(const std::string& relative);
    // Hands a taken folder back once the walk is done with it, so that its buffers serve again.
    void give_back(std::unique_ptr<SortedFolder> folder);

private:
    using Held = std::unique_ptr<SortedFolder>;

    void work();
    Held read_folder(const std::string& key, Held into) const;
    Held spare();  // REQUIRES: mutex_
    // Adds the folder's subfolders to those waiting; returns how many.
    std::size_t note_subfolders(const SortedFolder& folder, const std::string& key);  // REQUIRES: mutex_
    bool may_read_ahead() const;                                               // REQUIRES: mutex_

    const std::string root_text_;
    const ReadFn read_;
    const std::size_t ahead_limit_;  // folders being read or read and not yet taken

    std::mutex mutex_;
    std::condition_variable work_;   // for the reading threads: folders waiting, or room ahead
    std::condition_variable ready_;  // for the walk: a folder read
    // Folders by key: the relative path followed by the separator ("" for the root), so that
    // key order is the walk's order.
    std::set<std::string> waiting_;  // known, not yet started
    std::set<std::string> reading_;
    std::map<std::string, Held, std::less<>> done_;  // read, not yet taken
    std::vector<Held> spare_;
    bool ending_ = false;
    std::vector<std::thread> threads_;  // last: started once all the above exists
};

}  // namespace strandkeep::folder_reader
