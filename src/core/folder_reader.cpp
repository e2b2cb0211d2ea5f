#include "core/folder_reader.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "base/path_text.h"

namespace strandkeep::folder_reader {
namespace {

constexpr char SEPARATOR = static_cast<char>(std::filesystem::path::preferred_separator);

// How many folders each reading thread may be ahead of the walk: enough that no thread waits for
// the walk while it handles a folder, few enough that a tree's listing is never held whole.
constexpr std::size_t AHEAD_PER_READER = 4;

std::string_view relative_of(const std::string& key) {
    return key.empty() ? std::string_view{} : std::string_view(key).substr(0, key.size() - 1);
}

}  // namespace

void SortedFolder::reset(std::string_view relative) {
    relative_.assign(relative);
    names_.clear();
    entries_.clear();
    next_ = 0;
    opened = false;
    error.clear();
    marked.clear();
    listed = 0;
    folders_only = false;
    failure = nullptr;
}

void SortedFolder::sort() {
    std::sort(entries_.begin(), entries_.end(),
              [this](const Entry& a, const Entry& b) { return sort_text(a) < sort_text(b); });
}

void SortedFolder::add(std::string_view name, bool folder, listing::FileInfo info) {
    const auto offset = static_cast<std::uint32_t>(names_.size());
    names_ += name;
    if (folder) {
        names_ += SEPARATOR;
    }
    entries_.push_back(Entry{offset, static_cast<std::uint32_t>(name.size()), folder, info});
}

Reader::Reader(std::string root_text, ReadFn read, std::size_t readers)
    : root_text_(std::move(root_text)), read_(std::move(read)), ahead_limit_(std::max<std::size_t>(1, readers) * AHEAD_PER_READER) {
    for (std::size_t i = 0; i < readers; ++i) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;  // no more threads to be had: the walk goes on with those it has (or none)
        }
    }
}

Reader::~Reader() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
        waiting_.clear();
    }
    work_.notify_all();
    for (auto& thread : threads_) {
        thread.join();
    }
}

std::unique_ptr<SortedFolder> Reader::take(const std::string& relative) {
    std::string key = relative;
    if (!key.empty()) {
        key += SEPARATOR;
    }
    Held folder;
    if (threads_.empty()) {
        folder = read_folder(key, spare());
    } else {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (const auto found = done_.find(key); found != done_.end()) {
                folder = std::move(found->second);
                done_.erase(found);
                break;
            }
            if (reading_.count(key) != 0) {
                ready_.wait(lock);
                continue;
            }
            // No thread has started it (they are all ahead of the walk, or busy): read it here
            // rather than wait.
            waiting_.erase(key);
            Held into = spare();
            lock.unlock();
            folder = read_folder(key, std::move(into));
            lock.lock();
            if (note_subfolders(*folder, key) > 0) {
                work_.notify_all();
            }
            break;
        }
        work_.notify_one();  // one folder fewer ahead of the walk: room to read another
    }
    if (folder->failure) {
        std::rethrow_exception(folder->failure);
    }
    return folder;
}

void Reader::give_back(std::unique_ptr<SortedFolder> folder) {
    std::lock_guard lock(mutex_);
    spare_.push_back(std::move(folder));
}

void Reader::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return ending_ || (!waiting_.empty() && may_read_ahead()); });
        if (ending_) {
            return;
        }
        // The first folder in the walk's order: the one the walk will want soonest.
        auto node = waiting_.extract(waiting_.begin());
        const std::string& key = node.value();
        try {
            Held into = spare();
            reading_.insert(key);
            lock.unlock();
            Held folder = read_folder(key, std::move(into));
            lock.lock();
            reading_.erase(key);
            const std::size_t found = note_subfolders(*folder, key);
            done_.emplace(key, std::move(folder));
            ready_.notify_one();
            if (found > 1) {  // this thread takes one of them itself
                work_.notify_all();
            }
        } catch (...) {
            // No memory for this folder here: the walk, which reads any folder that no thread
            // holds, reads it and the rest itself.
            if (!lock.owns_lock()) {
                lock.lock();
            }
            reading_.erase(key);
            ready_.notify_one();
            return;
        }
    }
}

Reader::Held Reader::read_folder(const std::string& key, Held into) const {
    try {
        const std::string_view relative = relative_of(key);
        into->reset(relative);
        const bool at_root = key.empty();
        std::string path = root_text_;
        if (!at_root) {
            if (!path.empty() && path.back() != SEPARATOR) {
                path += SEPARATOR;
            }
            path += relative;
        }
        // Only the walk's starting folder may be a link; the folder is closed before any of its
        // subfolders is opened, so deep trees do not pile up open folders.
        file_io::Folder listed(path_text::from_text(path), at_root);
        into->opened = listed.ok();
        if (!listed.ok()) {
            into->error = listed.error();
            return into;
        }
        read_(listed, *into);
        into->error = listed.error();
        into->sort();
    } catch (...) {
        // Whatever failed here reaches the walk when it takes the folder, as on its own thread.
        into->failure = std::current_exception();
    }
    return into;
}

Reader::Held Reader::spare() {
    if (spare_.empty()) {
        return std::make_unique<SortedFolder>();
    }
    Held folder = std::move(spare_.back());
    spare_.pop_back();
    return folder;
}

std::size_t Reader::note_subfolders(const SortedFolder& folder, const std::string& key) {
    if (ending_ || folder.failure) {
        return 0;
    }
    std::size_t found = 0;
    std::string child;
    for (const auto& entry : folder.entries()) {
        if (entry.folder) {
            child.assign(key);
            child += folder.name(entry);
            child += SEPARATOR;
            waiting_.insert(child);
            ++found;
        }
    }
    return found;
}

bool Reader::may_read_ahead() const { return reading_.size() + done_.size() < ahead_limit_; }

}  // namespace strandkeep::folder_reader
