#include "core/backup_engine.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <memory>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include <spdlog/fmt/fmt.h>

#include "base/logging.h"
#include "base/path_text.h"
#include "core/backup_engine_testing.h"
#include "core/dest_folders.h"
#include "core/layout.h"

namespace fs = std::filesystem;

namespace strandkeep {

Stats& Stats::finish() {
    seconds = clock::now() - started_at;
    return *this;
}

std::string Stats::summary() const {
    return fmt::format(
        "Backup finished: {} files scanned / {} copied - new {}, updated {}, archived {}, unchanged {}, "
        "failed {} - {}",
        scanned, destination::human_bytes(static_cast<double>(bytes_copied)), new_, updated, archived,
        unchanged, failed, backup_engine::_duration(seconds));
}

namespace backup_engine {

namespace detail {
FailurePoints& failure_points() {
    static FailurePoints points;
    return points;
}
}  // namespace detail

namespace {

std::shared_ptr<spdlog::logger> logger() {
    static const auto log = logging::get("backup_engine");
    return log;
}

std::string text_of(const fs::path& path) { return path_text::to_text(path); }

// The failure entry of a pipe, socket or device in a source: counted, never opened.
const std::string NOT_A_REGULAR_FILE = "not a regular file (a pipe, socket or device); it is not backed up";
// The failure entries of a source that is not backed up, and of a run whose copies may not have
// reached the disk.
constexpr const char* RESERVED_ALIAS =
    "\u201c{}\u201d is a reserved name used for old versions; give this source another alias";
const std::string EMPTY_SOURCE_KEPT = "source folder is empty; its copy was kept";
const std::string NOT_FLUSHED = "could not force the copies onto the backup disk";

IoError error_about(std::error_code code, const fs::path& path) {
    return IoError(code, file_io::error_text(code) + ": " + text_of(path));
}

// What the file-system layer says when a link below the root is in the way.
IoError link_in_the_way(std::error_code code, const fs::path& link) {
    return IoError(code, fmt::format("{} inside the backup folder is a link; nothing is written through it (replace "
                                     "the link by a real folder to back these files up there)",
                                     text_of(link)));
}

// A rename between open folders through the failure point that tests may set.
std::error_code checked_rename(const file_io::Folder& from, std::string_view from_name, const file_io::Folder& to,
                               std::string_view to_name, bool replace) {
    if (const auto& hook = detail::failure_points().rename_error) {
        const fs::path from_path = from.path() / path_text::from_text(from_name);
        if (const int error = hook(from_path, to.path() / path_text::from_text(to_name)); error != 0) {
            return std::error_code(error, std::generic_category());
        }
    }
    return file_io::rename_in(from, from_name, to, to_name, replace);
}

// Removes a temporary file when the copy that writes it does not finish.
class TempFileGuard {
public:
    TempFileGuard(const file_io::Folder& folder, std::string_view name) : folder_(folder), name_(name) {}
    ~TempFileGuard() {
        if (armed_) {
            file_io::remove_in(folder_, name_);  // a failure to delete is ignored; the next run's sweep retries
        }
    }
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    void release() { armed_ = false; }

private:
    const file_io::Folder& folder_;
    std::string_view name_;
    bool armed_ = true;
};

std::string failure_text(const std::exception& e) {
    if (const auto* fe = dynamic_cast<const fs::filesystem_error*>(&e)) {
        return file_io::error_text(fe->code()) + ": " + text_of(fe->path1());
    }
    return e.what();
}


}  // namespace

bool _same_file(const FileInfo& a, const FileInfo& b) {
    return a.size == b.size && std::fabs(a.mtime - b.mtime) <= MTIME_TOLERANCE;
}

bool _root_present(const fs::path& root) {
    return file_io::is_folder(root) && file_io::exists(root / destination::MARKER_NAME);
}

namespace {

// A destination key ("docs/sub/a.txt" with the system's separator) as its folder and its name.
std::pair<std::string_view, std::string_view> split_key(std::string_view key) {
#ifdef _WIN32
    const std::size_t cut = key.find_last_of("\\/");  // a caller's key may hold either separator
#else
    const std::size_t cut = key.rfind(walk::SEPARATOR);
#endif
    if (cut == std::string_view::npos) {
        return {{}, key};
    }
    return {key.substr(0, cut), key.substr(cut + 1)};
}

// The key of `path` below `root`. Throws IoError (EINVAL) when it does not lie below it.
std::string key_below(const fs::path& path, const fs::path& root) {
    const fs::path below = path.lexically_relative(root);
    if (below.empty() || *below.begin() == ".." || below == ".") {
        throw error_about(std::make_error_code(std::errc::invalid_argument), path);
    }
    return text_of(below.lexically_normal().make_preferred());
}

// The open folder `relative` below the chain's root, made where missing. Throws IoError.
const file_io::Folder& open_folder(dest_folders::FolderChain& chain, std::string_view relative) {
    std::error_code error;
    fs::path failed;
    const file_io::Folder* folder = chain.open(relative, error, failed);
    if (folder == nullptr) {
        throw dest_folders::is_link_in_the_way(error) ? link_in_the_way(error, failed) : error_about(error, failed);
    }
    return *folder;
}

// A copy that a stop request ended between two chunks: not a failure, the run ends as stopped.
struct CopyInterrupted {};

// What a copy into the latest copy may be told besides its files.
struct CopySteps {
    // Asked between chunks; yes abandons the copy (CopyInterrupted), its temporary file removed.
    StopFn should_stop;
    // Done once the content is written, before the copy takes its name: the previous version goes
    // into the archive only when its successor is there, so a stopped copy leaves it in place.
    std::function<void()> before_rename;
};

// Where a copy reads: the source's path, and where the run holds the source's folder open, that
// folder and the file's name in it (one open relative to the folder instead of a path walk).
struct CopySource {
    const fs::path& path;
    const file_io::Folder* folder = nullptr;
    std::string_view name;
};

// Copies `src` as the file `name` of the open `folder` through name + TEMP_SUFFIX, created in
// that same folder; checks the size; renames over the name in one step. `shown` is the
// destination as failures name it.
std::int64_t copy_in(const CopySource& src, const file_io::Folder& folder, std::string_view name,
                     const fs::path& shown, const CopySteps& steps = {}) {
    std::string temp_name(name);
    temp_name += TEMP_SUFFIX;
    TempFileGuard guard(folder, temp_name);
    std::error_code error;
    fs::path failed;
    const auto sizes = src.folder != nullptr
                           ? file_io::copy_into(*src.folder, src.name, folder, temp_name, error, failed,
                                                steps.should_stop)
                           : file_io::copy_into(src.path, folder, temp_name, error, failed, steps.should_stop);
    if (!sizes && file_io::says_interrupted(error)) {
        throw CopyInterrupted{};
    }
    if (!sizes) {
        // A file that became a pipe or device since the scan reads as one the scan found.
        throw failed == src.path && file_io::says_not_regular(error) ? IoError(error, NOT_A_REGULAR_FILE)
                                                                      : error_about(error, failed);
    }
    if (steps.before_rename) {
        steps.before_rename();
    }
    std::int64_t temp_size = sizes->copy;
    if (const auto& hook = detail::failure_points().temp_size) {
        temp_size = hook(folder.path() / path_text::from_text(temp_name), temp_size);
    }
    if (sizes->source != temp_size) {
        throw IoError(std::make_error_code(std::errc::io_error),
                      fmt::format("size mismatch after copy ({} -> {})", sizes->source, temp_size));
    }
    if (const std::error_code ec = checked_rename(folder, temp_name, folder, name, true)) {
        throw error_about(ec, shown);
    }
    guard.release();
    return sizes->source;
}

// Moves the file `from_name` of the open folder `from` to the archive as `key`, through the
// archive's chain of open folders. The folder of the file is the caller's, so that a copy that
// archives its predecessor keeps writing in the very folder it holds.
fs::path archive_from(dest_folders::FolderChain& archive, const file_io::Folder& from, std::string_view from_name,
                      std::string_view key, const std::string& day) {
    const auto [key_folder, key_name] = split_key(key);
    std::string archive_folder = destination::ARCHIVE_DIRNAME;
    archive_folder += walk::SEPARATOR;
    archive_folder += day;
    if (!key_folder.empty()) {
        archive_folder += walk::SEPARATOR;
        archive_folder += key_folder;
    }
    const file_io::Folder& to = open_folder(archive, archive_folder);
    std::string target(key_name);
    // Far more numbers than any day sees; the bound only keeps a folder that cannot be looked
    // into from turning this into an endless loop.
    constexpr int MOST_VERSIONS = 100000;
    for (int n = 2;; ++n) {
        if (!to.has(target)) {
            // Refused in the rename itself when the name was taken meanwhile: the next number.
            const std::error_code moved = checked_rename(from, from_name, to, target, false);
            if (!moved) {
                return to.path() / path_text::from_text(target);
            }
            if (moved != std::errc::file_exists) {
                break;
            }
        }
        if (n > MOST_VERSIONS) {
            throw error_about(std::make_error_code(std::errc::file_exists), to.path() / path_text::from_text(target));
        }
        target = layout::numbered_name(std::string(key_name), n);
    }
    // The rename can fail where the archive lies on another file system (a disk mounted inside
    // the destination): copy, then delete.
    const fs::path existing = from.path() / path_text::from_text(from_name);
    const fs::path moved = to.path() / path_text::from_text(target);
    copy_in({existing, &from, from_name}, to, target, moved);
    if (const std::error_code ec = file_io::remove_in(from, from_name)) {
        throw error_about(ec, existing);
    }
    return moved;
}

// Copies to the file `name` of the open latest-copy folder `folder` (the folder of `key`). With
// `archive_first`, the previous version is archived from that same folder once the new content
// is written (`on_archived` is then called).
std::int64_t copy_to_folder(const CopySource& src, const file_io::Folder& folder, std::string_view key,
                            dest_folders::RunFolders& folders, const std::string& day, bool archive_first,
                            const StopFn& should_stop, const std::function<void()>& on_archived) {
    const std::string_view name = split_key(key).second;
    CopySteps steps;
    steps.should_stop = should_stop;
    if (archive_first) {
        steps.before_rename = [&] {
            archive_from(folders.archive, folder, name, key, day);
            on_archived();
        };
    }
    return copy_in(src, folder, name, folders.latest.root() / path_text::from_text(key), steps);
}

// copy_file for the latest copy's `key`, through the run's chains of open folders.
std::int64_t copy_below(const CopySource& src, std::string_view key, dest_folders::RunFolders& folders,
                        const std::string& day, bool archive_first, const StopFn& should_stop,
                        const std::function<void()>& on_archived) {
    const file_io::Folder& folder = open_folder(folders.latest, split_key(key).first);
    return copy_to_folder(src, folder, key, folders, day, archive_first, should_stop, on_archived);
}

// archive_file for the file at `existing_key` of the latest copy, archived as `key`.
fs::path archive_below(dest_folders::RunFolders& folders, std::string_view key, const std::string& day,
                       std::string_view existing_key) {
    const auto [from_folder, from_name] = split_key(existing_key);
    return archive_from(folders.archive, open_folder(folders.latest, from_folder), from_name, key, day);
}

}  // namespace

void _ensure_parent(const fs::path& path, const fs::path& root) {
    const std::string key = key_below(path, root);
    dest_folders::FolderChain chain(root);
    open_folder(chain, split_key(key).first);
}

std::int64_t copy_file(const fs::path& src, const fs::path& dst, const fs::path& root) {
    dest_folders::FolderChain latest(root);
    const std::string key = key_below(dst, root);
    const auto [folder, name] = split_key(key);
    return copy_in({src, nullptr, {}}, open_folder(latest, folder), name, dst);
}

fs::path archive_file(const fs::path& root, std::string_view key, const std::string& day, const fs::path& existing) {
    dest_folders::RunFolders folders(root);
    return archive_below(folders, key, day, key_below(existing, root));
}

std::string _duration(double seconds) {
    const auto whole = static_cast<std::int64_t>(seconds);
    if (whole < 60) {
        return fmt::format("{}s", whole);
    }
    return fmt::format("{}m{:02}s", whole / 60, whole % 60);
}

namespace {

struct PlannedSource {
    fs::path path;
    std::size_t prefix_length = 0;  // alias and separator
};

// The sweep and the destination listing, done on a helper thread. Its stop test is a flag that
// the run's own thread sets: the caller's stop query is only ever asked on the caller's thread.
struct ListingTask {
    explicit ListingTask(fs::path root) : root(std::move(root)) {}

    void operator()() {
        try {
            walk::walk_destination(root, [this] { return stop.load(std::memory_order_relaxed); }, found);
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        finished.notify_all();
    }

    void rethrow() const {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

    const fs::path root;
    std::atomic<bool> stop{false};
    walk::DestinationWalk found;  // valid once `done`
    std::exception_ptr failure;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
};

class ListingThread {
public:
    explicit ListingThread(ListingTask& task) : task_(task), thread_([&task] { task(); }) {}
    // Also on the way out of a failing scan: the helper is told to stop and always joined.
    ~ListingThread() {
        task_.stop = true;
        thread_.join();
    }
    ListingThread(const ListingThread&) = delete;
    ListingThread& operator=(const ListingThread&) = delete;

    // Waits for the listing, asking the stop query now and then as the scans would.
    void wait(const StopFn& should_stop) {
        std::unique_lock lock(task_.mutex);
        while (!task_.done) {
            if (should_stop && !task_.stop) {
                lock.unlock();
                const bool stop = should_stop();
                lock.lock();
                if (stop) {
                    task_.stop = true;
                }
            }
            task_.finished.wait_for(lock, std::chrono::milliseconds(50));
        }
    }

private:
    ListingTask& task_;
    std::thread thread_;
};

// Closes a run's open destination folders when a phase ends.
class ReleaseAtEnd {
public:
    explicit ReleaseAtEnd(dest_folders::RunFolders& folders) : folders_(folders) {}
    ~ReleaseAtEnd() {
        folders_.latest.release();
        folders_.archive.release();
    }
    ReleaseAtEnd(const ReleaseAtEnd&) = delete;
    ReleaseAtEnd& operator=(const ReleaseAtEnd&) = delete;

private:
    dest_folders::RunFolders& folders_;
};

// ---------------------------------------------------------------------------------------------
// Copies of small files on a small pool of threads
//
// The run's own thread walks the plan in order: it asks the stop query, reports progress, and
// hands out each file to copy as it comes, gathered into batches of files of one folder (a
// folder's files are copied in order by one thread, so each folder is opened once per batch and
// checked once per batch rather than once per file). The threads copy the batches of different
// folders at the same time. What became of each file is counted by the run's thread, batch by
// batch in the order they were handed out, so counts, failures and their order are those of a
// copy made one file after the other. Files larger than one copy chunk are copied by the run's
// thread itself, which hands out nothing else meanwhile: a stop during one is heard between its
// chunks, as ever, and no later file has been handed out yet.

// The most files, and bytes, of one batch; and how many batches may be handed out at once per
// thread, which bounds what a stop still lets finish.
constexpr std::size_t BATCH_FILES = 64;
constexpr std::int64_t BATCH_BYTES = std::int64_t{8} << 20;
constexpr std::size_t BATCHES_PER_THREAD = 2;
// How often the run's thread asks the stop query while it waits for the pool.
constexpr std::chrono::milliseconds STOP_POLL{20};

// Threads of the pool: as many as the machine has cores, 2 to 4 (small copies wait on the file
// system more than on a core).
std::size_t copy_threads() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
}

// One file handed out.
struct CopyItem {
    std::string_view key;  // the plan key; the plan's text outlives the copy phase
    bool in_listing = false;  // a previous version is archived before the copy takes its name
};

// What became of one handed-out file.
struct CopyOutcome {
    enum class What : std::uint8_t { not_tried, copied, failed, interrupted };
    What what = What::not_tried;
    bool archived = false;
    bool root_gone = false;  // the failure found the destination root gone
    std::int64_t bytes = 0;
    std::string path;   // failure: the source file
    std::string error;  // failure: its text
};

// Files of one destination folder from one source, copied in order by one thread.
struct CopyBatch {
    std::uint32_t source = 0;
    std::string_view folder_key;  // the destination folder relative to the root
    std::vector<CopyItem> items;
    std::int64_t bytes = 0;
    std::vector<CopyOutcome> outcomes;  // written by the copying thread, read once `done`
    std::exception_ptr escaped;         // a failure that is no I/O error: raised by the run's thread
    bool done = false;                  // guarded by the pool's mutex
};

// Flags the run's thread sets for the copying threads.
struct CopySignals {
    std::atomic<bool> interrupt{false};  // a stop: copies end between chunks
    std::atomic<bool> abandon{false};    // the run ends: files not begun are not begun
};

// The pool: a queue of batches, copied by `copy_threads` threads, each with its own chains of
// open destination folders. Destroying it abandons what is not begun and joins the threads.
class CopyPool {
public:
    using Work = std::function<void(CopyBatch&, dest_folders::RunFolders&, CopyPool&)>;

    CopyPool(std::size_t threads, const fs::path& root, CopySignals& signals, Work work)
        : signals_(signals), work_(std::move(work)) {
        threads_.reserve(threads);
        for (std::size_t i = 0; i < threads; ++i) {
            threads_.emplace_back([this, root] { serve(root); });
        }
    }
    ~CopyPool() {
        signals_.abandon = true;
        signals_.interrupt = true;
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        work_ready_.notify_all();
        asked_.notify_all();
        for (auto& thread : threads_) {
            thread.join();
        }
    }
    CopyPool(const CopyPool&) = delete;
    CopyPool& operator=(const CopyPool&) = delete;

    std::size_t threads() const { return threads_.size(); }

    void submit(CopyBatch& batch) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(&batch);
        }
        work_ready_.notify_one();
    }

    // Waits until `batch` is done, or a copying thread waits for a stop query, for at most
    // `limit`; whether the batch is done.
    bool wait_for(const CopyBatch& batch, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return wake_.wait_for(lock, limit, [&] { return batch.done || served_ != requested_; }) && batch.done;
    }

    // Copying thread: waits until the run's thread has asked its stop query after this call
    // began, so that no file is begun on an answer older than the file before it. Whether the
    // file may be begun is then for the signals to say.
    void await_stop_query() {
        std::unique_lock lock(mutex_);
        const std::uint64_t ticket = ++requested_;
        asking_.store(true, std::memory_order_relaxed);
        wake_.notify_all();
        asked_.wait(lock, [&] { return served_ >= ticket || closing_; });
    }

    // Run's thread: when copying threads wait for a stop query, `ask` it (outside the lock) and
    // let them go on.
    template <typename Ask>
    void serve_stop_queries(const Ask& ask) {
        if (!asking_.load(std::memory_order_relaxed)) {
            return;
        }
        std::uint64_t target = 0;
        {
            std::lock_guard lock(mutex_);
            target = requested_;  // those that asked before the query below
            asking_.store(false, std::memory_order_relaxed);
        }
        ask();
        {
            std::lock_guard lock(mutex_);
            served_ = std::max(served_, target);
            if (served_ != requested_) {
                asking_.store(true, std::memory_order_relaxed);
            }
        }
        asked_.notify_all();
    }

    bool is_done(const CopyBatch& batch) {
        std::lock_guard lock(mutex_);
        return batch.done;
    }

private:
    void serve(const fs::path& root) {
        dest_folders::RunFolders folders(root);
        for (;;) {
            CopyBatch* batch = nullptr;
            {
                std::unique_lock lock(mutex_);
                work_ready_.wait(lock, [&] { return closing_ || !queue_.empty(); });
                if (queue_.empty()) {
                    return;  // closing, and nothing left to mark done
                }
                batch = queue_.front();
                queue_.pop_front();
            }
            try {
                work_(*batch, folders, *this);
            } catch (...) {
                batch->escaped = std::current_exception();
                signals_.abandon = true;
            }
            {
                std::lock_guard lock(mutex_);
                batch->done = true;
            }
            wake_.notify_all();
        }
    }

    CopySignals& signals_;
    const Work work_;
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable wake_;   // the run's thread: a batch done, or a stop query wanted
    std::condition_variable asked_;  // the copying threads: a stop query asked
    std::deque<CopyBatch*> queue_;
    bool closing_ = false;
    std::uint64_t requested_ = 0;      // stop queries wanted so far
    std::uint64_t served_ = 0;         // of those, the ones answered
    std::atomic<bool> asking_{false};  // some are waiting: a cheap test for the run's thread
    std::vector<std::thread> threads_;
};

class Run {
public:
    Run(const Job& job, ProgressFn on_progress, StopFn should_stop, std::string day)
        : job_(job), on_progress_(std::move(on_progress)), should_stop_(std::move(should_stop)),
          day_(std::move(day)), root_(path_text::from_text(job.destination)), log_(logger()) {}

    Stats& stats() { return stats_; }
    std::int64_t bytes_to_copy() const { return bytes_to_copy_; }

    // The sources' scans and the destination's listing, each one walk: what the copy will do.
    void plan() {
        ListingTask task(root_);
        {
            // The sweep and the destination listing run alongside the source scans: the walks
            // wait on the disk, and the two halves do not touch the same folders.
            ListingThread helper(task);
            scan_stop_ = [&] {
                if (should_stop_ && should_stop_()) {
                    task.stop = true;
                    stopped_in_source_scans_ = true;
                }
                return stopped_in_source_scans_;
            };
            build_plan();
            helper.wait(should_stop_);
        }
        task.rethrow();
        if (stopped_in_source_scans_) {
            // Done one after the other, the listing would have started after the stop and
            // found nothing; keep it that way, so a stop in the scans archives nothing.
            task.found.listing = Listing();
            // The plan is cut short: this is a stopped run, not a complete one that found
            // nothing to do (which the history would record as a success).
            stats_.stopped = true;
        }
        if (task.found.swept > 0) {
            log_->info("Cleaned up {} unfinished file(s) from a previous run.", task.found.swept);
        }
        listing_ = std::move(task.found.listing);
        maybe_empty_ = std::move(task.found.maybe_empty);
        prune_everything_ = task.found.prune_everything;
        stats_.scanned = static_cast<std::int64_t>(plan_.size());
        keep_copies_of_empty_sources();
        seal_kept();
        bytes_to_copy_ = count_bytes_to_copy();
    }

    void carry_out() {
        if (!stats_.stopped) {
            copy_phase();
        }
        if (!stats_.stopped && !root_lost_) {
            vanished_phase();
            if (!root_lost_) {
                remove_empty_folders();
            }
        }
        if (!root_lost_) {
            flush_to_device();
        }
    }

private:
    void build_plan() {
        std::vector<std::string> patterns(DEFAULT_EXCLUDES.begin(), DEFAULT_EXCLUDES.end());
        patterns.insert(patterns.end(), job_.exclude.begin(), job_.exclude.end());
        const patterns::Excludes excludes(patterns);
        const std::vector<fs::path> skip{root_};
        for (const auto& source : job_.sources) {
            const fs::path path = path_text::from_text(source.path);
            const std::string alias = layout::alias_of(source);
            std::string prefix = alias;
            prefix += walk::SEPARATOR;
            sources_.push_back({path, prefix.size()});
            if (walk::is_archive_name(alias)) {
                // Its copy would lie in the archive folder, which the listing leaves out and
                // retention deletes from: nothing is written or archived for it.
                const std::string reason = fmt::format(RESERVED_ALIAS, alias);
                fail(source.path, reason);
                log_->warn("Source folder skipped: {}: {}", source.path, reason);
                continue;
            }
            if (source.path.empty() || !file_io::is_folder(path)) {
                const std::string shown = source.path.empty() ? "(empty)" : source.path;
                fail(shown, "source folder is not available");
                log_->warn("Source folder is not available, skipping: {}", source.path);
                // A passing condition (a share down, a disk unplugged) must not move the whole
                // copy into the archive, where space pruning could then delete it.
                kept_.push_back(prefix);
                continue;
            }
            scan_source(source, path, excludes, skip, prefix);
        }
        plan_.seal();
    }

    void scan_source(const JobSource& source, const fs::path& path, const patterns::Excludes& excludes,
                     const std::vector<fs::path>& skip, const std::string& prefix) {
        std::vector<std::string> specials;
        std::vector<std::pair<std::string, std::error_code>> unlistable;
        std::size_t top_entries = 0;
        walk::scan_source_into(path, excludes, skip, scan_stop_,
                               {plan_, prefix, static_cast<std::uint32_t>(sources_.size() - 1), &specials,
                                &unlistable, &top_entries});
        for (const auto& relative : specials) {
            const std::string shown = text_of(path / path_text::from_text(relative));
            fail(shown, NOT_A_REGULAR_FILE);
            log_->warn("Could not copy {}: {}", shown, NOT_A_REGULAR_FILE);
        }
        for (const auto& [relative, error] : unlistable) {
            // What lies below a folder that could not be listed is unknown, not gone: its copy stays.
            const std::string shown = relative.empty() ? source.path : text_of(path / path_text::from_text(relative));
            fail(shown, file_io::error_text(error));
            log_->warn("Could not list {}: {}", shown, file_io::error_text(error));
            kept_.push_back(relative.empty() ? prefix : prefix + relative + walk::SEPARATOR);
        }
        if (top_entries == 0 && unlistable.empty()) {
            empty_sources_.emplace_back(source.path, prefix);
        }
    }

    // A source folder holding nothing at all while its copy holds files is most likely a mount
    // point whose disk is missing: the copy stays, and the run says so.
    void keep_copies_of_empty_sources() {
        for (const auto& [path, prefix] : empty_sources_) {
            if (!listing_has_prefix(prefix)) {
                continue;
            }
            fail(path, EMPTY_SOURCE_KEPT);
            log_->warn("Source folder is empty, its copy was kept: {}", path);
            kept_.push_back(prefix);
        }
    }

    bool listing_has_prefix(std::string_view prefix) const {
        std::size_t low = 0;
        std::size_t high = listing_.size();
        while (low < high) {  // the first entry not before `prefix`
            const std::size_t middle = low + (high - low) / 2;
            if (listing_[middle].path < prefix) {
                low = middle + 1;
            } else {
                high = middle;
            }
        }
        return low < listing_.size() && listing_[low].path.substr(0, prefix.size()) == prefix;
    }

    // Sorts the kept folders' prefixes and drops those inside another kept one, so that the
    // nearest prefix before a key is the only one that can hold it.
    void seal_kept() {
        std::sort(kept_.begin(), kept_.end());
        std::vector<std::string> outermost;
        for (auto& prefix : kept_) {
            if (outermost.empty() || prefix.compare(0, outermost.back().size(), outermost.back()) != 0) {
                outermost.push_back(std::move(prefix));
            }
        }
        kept_ = std::move(outermost);
    }

    bool is_kept(std::string_view key) const {
        const auto after = std::upper_bound(kept_.begin(), kept_.end(), key,
                                            [](std::string_view k, const std::string& p) { return k < p; });
        if (after == kept_.begin()) {
            return false;
        }
        const std::string& prefix = *std::prev(after);
        return key.substr(0, prefix.size()) == prefix;
    }

    // The sizes of the planned files that the copy phase will copy, by its own comparison.
    std::int64_t count_bytes_to_copy() const {
        std::int64_t bytes = 0;
        std::size_t listed = 0;
        for (std::size_t i = 0; i < plan_.size(); ++i) {
            const Listing::Entry planned = plan_[i];
            while (listed < listing_.size() && listing_[listed].path < planned.path) {
                ++listed;
            }
            const bool in_listing = listed < listing_.size() && listing_[listed].path == planned.path;
            if (!(in_listing && _same_file(listing_[listed].info, planned.info))) {
                bytes += planned.info.size;
            }
        }
        return bytes;
    }

    // A run that wrote anything has it on the device before it is recorded as done: one flush of
    // the destination's file system at the end, rather than one per file.
    void flush_to_device() {
        if (stats_.copied() == 0 && stats_.archived == 0) {
            return;
        }
        if (const std::error_code error = file_io::flush_file_system(root_)) {
            const std::string root_text = text_of(root_);
            fail(root_text, fmt::format("{}: {}", NOT_FLUSHED, file_io::error_text(error)));
            log_->warn("{} {}: {}", NOT_FLUSHED, root_text, file_io::error_text(error));
        }
    }

    // The folders that can be empty now: those that held no files when listed, and those that
    // files left (archived, or a copy that failed after creating its folders).
    void remove_empty_folders() {
        if (prune_everything_) {
            _prune_empty_dirs(root_);
        } else {
            walk::prune_folders(root_, maybe_empty_);
        }
    }

    void note_touched(std::string_view key) {
        if (const auto cut = key.rfind(walk::SEPARATOR); cut != std::string_view::npos) {
            const std::string_view folder = key.substr(0, cut);
            if (maybe_empty_.empty() || maybe_empty_.back() != folder) {
                maybe_empty_.emplace_back(folder);
            }
        }
    }

    bool stop_requested() {
        if (should_stop_ && should_stop_()) {
            stats_.stopped = true;
        }
        return stats_.stopped;
    }

    void copy_phase() {
        const auto total = static_cast<std::int64_t>(plan_.size());
        std::size_t listed = 0;
        std::string key_text;
        CopySignals signals;
        // The batches outlive the pool, which is ended (its threads joined) first on every way out.
        std::deque<std::unique_ptr<CopyBatch>> handed_out;  // in the order handed out
        std::unique_ptr<CopyBatch> filling;
        std::optional<CopyPool> pool;
        // Whether a stop came while files were being handed out (during their progress): those
        // files then finish, as the file whose progress was reported last would.
        bool finish_handed_out = false;
        const auto hand_out = [&] {
            if (!filling) {
                return;
            }
            if (!stats_.stopped && !finish_handed_out && should_stop_ && should_stop_()) {
                finish_handed_out = true;  // the next test before a file marks the run stopped
            }
            if (!pool) {
                pool.emplace(copy_threads(), root_, signals,
                             [this, &signals](CopyBatch& batch, dest_folders::RunFolders& folders, CopyPool& own) {
                                 copy_batch(batch, folders, signals, own);
                             });
            }
            pool->submit(*filling);
            handed_out.push_back(std::move(filling));
        };
        // The stop query, asked before each file a copying thread begins: a stop lets those begun
        // finish (or end between chunks), and those not begun are not begun, as one file after the
        // other. A stop seen between two files, or while files were handed out, lets the files
        // handed out before it finish.
        const auto ask_stop = [&] {
            if (!stats_.stopped && !finish_handed_out && stop_requested()) {
                signals.interrupt = true;
                signals.abandon = true;
            }
        };
        // Counts the batches that are done, oldest first, waiting until at most `keep_at_most`
        // remain handed out; meanwhile it answers the copying threads' stop queries.
        const auto settle = [&](std::size_t keep_at_most) {
            while (handed_out.size() > keep_at_most) {
                CopyBatch& oldest = *handed_out.front();
                const bool done = pool->wait_for(oldest, STOP_POLL);
                pool->serve_stop_queries(ask_stop);
                if (!done) {
                    ask_stop();  // a large file in the pool hears a stop between its chunks
                    continue;
                }
                const std::unique_ptr<CopyBatch> batch = std::move(handed_out.front());
                handed_out.pop_front();
                count_batch(*batch, signals);
            }
            pool->serve_stop_queries(ask_stop);
            while (!handed_out.empty() && pool->is_done(*handed_out.front())) {
                const std::unique_ptr<CopyBatch> batch = std::move(handed_out.front());
                handed_out.pop_front();
                count_batch(*batch, signals);
            }
        };
        const auto finish = [&] {
            hand_out();
            if (pool) {
                settle(0);
            }
        };
        for (std::size_t i = 0; i < plan_.size(); ++i) {
            if (root_lost_ || stop_requested()) {
                // A stop between two files: what was handed out before it finishes, as the file
                // whose progress was reported last would.
                signals.interrupt = stats_.stopped;
                break;
            }
            if (pool) {
                pool->serve_stop_queries(ask_stop);
            }
            const Listing::Entry planned = plan_[i];
            // A batch is handed out as soon as the next file cannot join it, before that file's
            // progress: what a caller sees reported has been handed out.
            const std::string_view folder_key = split_key(planned.path).first;
            if (filling && (filling->source != planned.tag || filling->folder_key != folder_key ||
                            filling->items.size() >= BATCH_FILES || filling->bytes >= BATCH_BYTES)) {
                hand_out();
            }
            if (on_progress_) {
                key_text.assign(planned.path);
                on_progress_(static_cast<std::int64_t>(i) + 1, total, key_text);
            }
            while (listed < listing_.size() && listing_[listed].path < planned.path) {
                ++listed;
            }
            const bool in_listing = listed < listing_.size() && listing_[listed].path == planned.path;
            if (in_listing && _same_file(listing_[listed].info, planned.info)) {
                ++stats_.unchanged;
                continue;
            }
            note_touched(planned.path);
            if (planned.info.size > file_io::COPY_CHUNK_BYTES) {
                // Copied here, alone: nothing after it is handed out before it is done.
                finish();
                if (root_lost_ || stats_.stopped) {
                    break;
                }
                if (!copy_one(planned, in_listing)) {
                    break;
                }
                continue;
            }
            if (!filling) {
                if (pool) {
                    settle(pool->threads() * BATCHES_PER_THREAD - 1);
                }
                filling = std::make_unique<CopyBatch>();
                filling->source = planned.tag;
                filling->folder_key = folder_key;
                filling->items.reserve(BATCH_FILES);
            }
            filling->items.push_back({planned.path, in_listing});
            filling->bytes += planned.info.size;
        }
        finish();
    }

    // Copies the files of one batch in order, on a thread of the pool: the source folder and the
    // destination folder are opened once for all of them. Touches nothing of the run but the
    // batch (the plan's text and the sources are only read).
    void copy_batch(CopyBatch& batch, dest_folders::RunFolders& folders, const CopySignals& signals,
                    CopyPool& pool) const {
        batch.outcomes.resize(batch.items.size());
        const PlannedSource& source = sources_[batch.source];
        const std::string_view below_source = batch.items.front().key.substr(source.prefix_length);
        const std::string_view source_folder = split_key(below_source).first;
        const file_io::Folder from(source_folder.empty() ? source.path
                                                         : source.path / path_text::from_text(source_folder),
                                   true);
        // The destination folder is opened (made where missing, refused where a link is in the
        // way, its root checked) once for the batch; its files are then created and renamed
        // relative to it.
        const file_io::Folder* folder = nullptr;
        std::string folder_failure;
        try {
            folder = &open_folder(folders.latest, batch.folder_key);
        } catch (const IoError& e) {
            folder_failure = e.what();
        }
        const StopFn interrupted = [&signals] { return signals.interrupt.load(std::memory_order_relaxed); };
        for (std::size_t i = 0; i < batch.items.size(); ++i) {
            pool.await_stop_query();
            if (signals.abandon.load(std::memory_order_relaxed)) {
                return;
            }
            const CopyItem& item = batch.items[i];
            CopyOutcome& outcome = batch.outcomes[i];
            const std::string_view relative = item.key.substr(source.prefix_length);
            const fs::path src = source.path / path_text::from_text(relative);
            // Where the source folder could not be opened, each file is opened by its path, so that
            // its failure says what its own open says.
            const CopySource from_source{src, from.ok() ? &from : nullptr, split_key(relative).second};
            const auto record_failure = [&](std::string error) {
                outcome.what = CopyOutcome::What::failed;
                outcome.path = text_of(src);
                outcome.error = std::move(error);
                outcome.root_gone = !_root_present(root_);
            };
            try {
                if (folder == nullptr) {
                    throw IoError(std::error_code(), folder_failure);
                }
                outcome.bytes = copy_to_folder(from_source, *folder, item.key, folders, day_, item.in_listing,
                                               interrupted, [&outcome] { outcome.archived = true; });
                outcome.what = CopyOutcome::What::copied;
            } catch (const CopyInterrupted&) {
                outcome.what = CopyOutcome::What::interrupted;
            } catch (const IoError& e) {
                record_failure(e.what());
            } catch (const fs::filesystem_error& e) {
                record_failure(failure_text(e));
            }
            if (outcome.root_gone) {
                return;  // the run ends here; the run's thread says so
            }
        }
    }

    // Counts what became of a batch's files, in their order, as a copy one after the other would.
    void count_batch(const CopyBatch& batch, CopySignals& signals) {
        if (batch.escaped) {
            std::rethrow_exception(batch.escaped);
        }
        for (const CopyOutcome& outcome : batch.outcomes) {
            if (outcome.archived) {
                ++stats_.archived;
            }
            if (outcome.what == CopyOutcome::What::copied) {
                stats_.bytes_copied += outcome.bytes;
                ++(outcome.archived ? stats_.updated : stats_.new_);
            } else if (outcome.what == CopyOutcome::What::failed && !root_lost_) {
                // Once the destination has gone, later failures are its echo: the run has ended.
                count_failure("Could not copy {}: {}", outcome.path, outcome.error, !outcome.root_gone);
                if (root_lost_) {
                    signals.abandon = true;
                }
            }
        }
    }

    // Copies, archiving the previous version (when there is one) once the new content is written.
    // False when the run must end: the destination has gone, or a stop came during the copy.
    bool copy_one(const Listing::Entry& planned, bool in_listing) {
        const PlannedSource& source = sources_[planned.tag];
        const fs::path src = source.path / path_text::from_text(planned.path.substr(source.prefix_length));
        try {
            stats_.bytes_copied += copy_below({src, nullptr, {}}, planned.path, folders_, day_, in_listing,
                                              [this] { return stop_requested(); }, [this] { ++stats_.archived; });
            ++(in_listing ? stats_.updated : stats_.new_);
        } catch (const CopyInterrupted&) {
            return false;  // stop_requested has marked the run stopped
        } catch (const IoError& e) {
            return count_failure("Could not copy {}: {}", text_of(src), e.what());
        } catch (const fs::filesystem_error& e) {
            return count_failure("Could not copy {}: {}", text_of(src), failure_text(e));
        }
        return true;
    }

    void vanished_phase() {
        const ReleaseAtEnd release(folders_);  // the folders must not stay held against the pruning
        std::size_t planned = 0;
        for (std::size_t i = 0; i < listing_.size(); ++i) {
            const Listing::Entry listed = listing_[i];
            while (planned < plan_.size() && plan_[planned].path < listed.path) {
                ++planned;
            }
            if (planned < plan_.size() && plan_[planned].path == listed.path) {
                continue;
            }
            if (is_kept(listed.path)) {
                continue;
            }
            if (stop_requested()) {
                return;
            }
            const std::string key(listed.path);
            note_touched(key);
            try {
                archive_below(folders_, key, day_, key);
                ++stats_.archived;
            } catch (const IoError& e) {
                if (!count_failure("Could not archive {}: {}", key, e.what())) {
                    return;
                }
            } catch (const fs::filesystem_error& e) {
                if (!count_failure("Could not archive {}: {}", key, failure_text(e))) {
                    return;
                }
            }
        }
    }

    void fail(const std::string& path, const std::string& error) {
        ++stats_.failed;
        stats_.failures.emplace_back(path, error);
    }

    // Counts and logs one failure. False when the destination itself has gone: the run stops
    // trying, rather than failing file after file or writing where the disk used to be.
    // `root_present`: whether the root was still there after the failure, when already known.
    bool count_failure(const char* pattern, const std::string& path, const std::string& error,
                       std::optional<bool> root_present = std::nullopt) {
        fail(path, error);
        log_->warn(fmt::runtime(pattern), path, error);
        if (root_present.value_or(_root_present(root_))) {
            return true;
        }
        root_lost_ = true;
        const std::string root_text = text_of(root_);
        fail(root_text, "destination folder is no longer available");
        log_->error("The backup folder is no longer available, the run ends here: {}", root_text);
        return false;
    }

    const Job& job_;
    const ProgressFn on_progress_;
    const StopFn should_stop_;
    const std::string day_;
    const fs::path root_;
    std::shared_ptr<spdlog::logger> log_;
    StopFn scan_stop_;
    bool stopped_in_source_scans_ = false;
    Stats stats_;
    std::vector<PlannedSource> sources_;
    Listing plan_;
    Listing listing_;
    std::vector<std::string> maybe_empty_;
    bool prune_everything_ = false;
    bool root_lost_ = false;
    dest_folders::RunFolders folders_{root_};
    // Prefixes of plan keys ("alias/", "alias/folder/") whose copies stay whatever the plan says:
    // unavailable sources, folders that could not be listed, empty sources.
    std::vector<std::string> kept_;
    std::vector<std::pair<std::string, std::string>> empty_sources_;  // (path, prefix)
    std::int64_t bytes_to_copy_ = 0;
};

}  // namespace

struct JobRun::Impl {
    Impl(const Job& job, ProgressFn on_progress, StopFn should_stop, const std::optional<std::string>& day)
        : run(job, std::move(on_progress), std::move(should_stop),
              day.value_or(clock::local_text(clock::now(), clock::DAY_PATTERN))),
          root(path_text::from_text(job.destination)), job_id(job.id) {}

    Run run;
    const fs::path root;
    const std::string job_id;
    destination::Result check;
    bool planned = false;
};

JobRun::JobRun(const Job& job, ProgressFn on_progress, StopFn should_stop, const std::optional<std::string>& day)
    : impl_(std::make_unique<Impl>(job, std::move(on_progress), std::move(should_stop), day)) {}

JobRun::~JobRun() = default;

bool JobRun::plan() {
    impl_->check = destination::verify(impl_->root, impl_->job_id);
    if (!impl_->check.ok()) {
        logger()->error("Backup did not start: {} ({})", impl_->check.message,
                        destination::code_text(impl_->check.code));
        return false;
    }
    impl_->run.plan();
    impl_->planned = true;
    return true;
}

const destination::Result& JobRun::check() const { return impl_->check; }
std::int64_t JobRun::bytes_to_copy() const { return impl_->run.bytes_to_copy(); }
bool JobRun::stopped() const { return impl_->run.stats().stopped; }

Stats JobRun::carry_out() {
    if (impl_->planned) {
        impl_->run.carry_out();
    }
    Stats& result = impl_->run.stats().finish();
    const auto log = logger();
    log->info("{}", result.summary());
    if (result.stopped) {
        log->info("The backup was stopped by the user before it finished.");
    }
    return std::move(result);
}

std::pair<Stats, destination::Result> run(const Job& job, const ProgressFn& on_progress, const StopFn& should_stop,
                                          const std::optional<std::string>& day) {
    JobRun one(job, on_progress, should_stop, day);
    if (!one.plan()) {
        Stats stats;
        stats.finish();
        return {std::move(stats), one.check()};
    }
    Stats stats = one.carry_out();
    return {std::move(stats), one.check()};
}

}  // namespace backup_engine
}  // namespace strandkeep
