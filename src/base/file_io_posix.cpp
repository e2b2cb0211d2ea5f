// The file-system layer on POSIX systems (Linux first): open, *at, rename and friends, with
// O_CLOEXEC on every descriptor and O_NOFOLLOW wherever a link must not be followed.
#include "base/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "base/file_io_posix_internal.h"
#include "base/path_text.h"

namespace strandkeep::file_io {
using detail::EntryName;
namespace {

// Wraps the POSIX file calls so that system failures come back as std::error_code. A path, or a
// name inside an open Folder, goes to one system call, and shared helpers turn its result into an
// Info, a directory stream, a descriptor or an error. Those helpers read errno, so nothing that
// may change it can come between the failing call and them. Folder and File each own one handle,
// give it up when moved from and close it when destroyed. Names relative to a Folder are first
// copied into an EntryName, because a string_view need not end in a zero.
std::error_code errno_code(int error) { return {error, std::generic_category()}; }

// 10 s and 500000000 ns give 10.5. For present-day times a double resolves about a quarter of a
// microsecond, so two times a few nanoseconds apart can come out equal.
double seconds_of(const struct timespec& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9; }

Kind kind_of(mode_t mode) {
    if (S_ISDIR(mode)) {
        return Kind::folder;
    }
    if (S_ISREG(mode)) {
        return Kind::file;
    }
    if (S_ISLNK(mode)) {
        return Kind::link;
    }
    if (S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode)) {
        return Kind::special;
    }
    return Kind::other;
}

Info info_of(const struct stat& st) {
    Info info;
    info.kind = kind_of(st.st_mode);
    // For a folder or a link st_size is not a length of file content (for a link it is the length
    // of its target's text), so those report 0.
    info.size = info.kind == Kind::file ? static_cast<std::int64_t>(st.st_size) : 0;
    info.mtime = seconds_of(st.st_mtim);
    return info;
}

// Takes the result of a stat call made just before, while errno still belongs to it. On failure
// `st` is not looked at and a default Info is returned.
Info stat_info(int status, const struct stat& st, std::error_code& error) {
    if (status != 0) {
        error = last_error();
        return {};
    }
    error.clear();
    return info_of(st);
}

// The -1 for a closed folder makes an *at call with a relative name fail with EBADF; it is not
// AT_FDCWD, so the current folder is not used by mistake.
int dir_fd(void* dir) { return dir == nullptr ? -1 : ::dirfd(static_cast<DIR*>(dir)); }

// With regular_only the open must not block: opening a pipe that has no writer would otherwise
// wait before check_regular could refuse it. O_NOFOLLOW concerns the last part of the path; links
// in earlier parts are still followed.
int open_flags(const OpenOptions& options) {
    return O_RDONLY | O_CLOEXEC | O_NOCTTY | (options.follow_link ? 0 : O_NOFOLLOW) |
           (options.regular_only ? O_NONBLOCK : 0);
}

// Refuses what is not a regular file, then lets reads wait again as reads of files do.
std::error_code check_regular(int fd) {
    struct stat st {};
    // Asks the descriptor and not the path, so the answer is about the very file that will be
    // read, even if the name has since been given to another.
    if (::fstat(fd, &st) != 0) {
        return last_error();
    }
    if (!S_ISREG(st.st_mode)) {
        return std::make_error_code(std::errc::invalid_argument);
    }
    // F_SETFL replaces the whole set of status flags, so they are read first and put back with the
    // one bit removed.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return last_error();
    }
    return {};
}

// Deletes everything inside the open folder `fd` (then closed); `path` is its path, for the
// report of a failure.
std::error_code empty_folder(int fd, const Path& path, Path* failed_path) {
    // On success the stream owns `fd` and closedir closes it; on failure it is still ours to
    // close, after errno has been saved, since close may change it.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const std::error_code error = last_error();
        ::close(fd);
        if (failed_path != nullptr) {
            *failed_path = path;
        }
        return error;
    }
    std::error_code error;
    // A failure to read the listing is charged to this folder; a failure at an entry replaces this
    // with the entry's path.
    Path failed = path;
    for (;;) {
        // readdir returns null both at the end and on failure. Only errno tells them apart, and
        // readdir leaves it alone at the end, so it has to be zero beforehand.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) {
                error = last_error();
            }
            break;
        }
        const char* name = entry->d_name;
        // Skips "." and ".." alone: ".a" stays because its second character is not a dot, and
        // "..." stays because its third is not the end.
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) {
            continue;
        }
        bool folder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            // A link to a folder counts as no folder here, so the link itself is deleted and its
            // target left alone. If the look fails, the unlinkat below gets the entry as a
            // non-folder and reports what goes wrong.
            folder = ::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        const Path child = path / name;
        if (folder) {
            // If the entry became a link after it was listed, O_NOFOLLOW makes this open fail
            // instead of emptying the link's target. One descriptor stays open per level of depth
            // while the recursion runs.
            const int child_fd = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
            if (child_fd < 0) {
                error = last_error();
                failed = child;
                break;
            }
            // The recursive call has already written the deepest failing path to `failed`, so it
            // is not overwritten here. On success the assignment leaves `error` empty.
            if ((error = empty_folder(child_fd, child, &failed))) {
                break;
            }
        }
        // AT_REMOVEDIR makes this an rmdir, which needs the folder to be empty: the recursion has
        // to come first, and an entry added meanwhile makes it fail.
        if (::unlinkat(::dirfd(dir), name, folder ? AT_REMOVEDIR : 0) != 0) {
            error = last_error();
            failed = child;
            break;
        }
    }
    ::closedir(dir);
    // The caller's path is written only on failure; after a success it keeps its old value.
    if (error && failed_path != nullptr) {
        *failed_path = failed;
    }
    return error;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Paths and errors

Path executable_path() {
    std::error_code error;
    // On Linux this link names the running program's file. Where it cannot be read the result is
    // an empty path.
    Path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? Path{} : exe;
}

Path home_folder() {
    // An empty HOME is treated like an unset one, and the user database is asked instead.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return path_text::from_text(home);
    }
    // The strings that `entry` points to live in this buffer, so pw_dir must be turned into a Path
    // before the function returns.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry gives result 0 with `found` null, so both have to be tested.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        return path_text::from_text(found->pw_dir);
    }
    return {};
}

Path full_path(const Path& path) {
    std::error_code error;
    Path absolute = std::filesystem::absolute(path, error);
    // Normalising works on the text alone: "/a/link/../b" becomes "/a/b" even where the link leads
    // elsewhere. The path need not exist, and when it cannot be made absolute it is normalised as
    // given.
    return (error ? path : absolute).lexically_normal();
}

Path long_path(const Path& path) { return path; }

// Must be called straight after the failing call, before a close or other call can change errno.
std::error_code last_error() { return errno_code(errno); }

// ---------------------------------------------------------------------------------------------
// Information

Info status(const Path& path, std::error_code& error) {
    struct stat st {};
    // lstat describes a link itself, so a link whose target is gone is still found here.
    const int result = ::lstat(path.c_str(), &st);
    return stat_info(result, st, error);
}

Info target_status(const Path& path, std::error_code& error) {
    struct stat st {};
    // stat follows links, so a link whose target is gone gives ENOENT although the link exists.
    const int result = ::stat(path.c_str(), &st);
    return stat_info(result, st, error);
}

// Follows links. False also covers a path that could not be examined, so it does not prove that
// nothing is there.
bool is_folder(const Path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---------------------------------------------------------------------------------------------
// Folder

namespace {

// The listing of the folder open as `fd` (-1 when its open failed), which it takes over; nullptr,
// with `error` set, on failure.
DIR* list_folder(int fd, std::error_code& error) {
    // The open is done in the caller's argument list, so errno is still its own here. On success
    // `error` is left untouched: callers pass one that is already clear.
    if (fd < 0) {
        error = last_error();
        return nullptr;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        error = last_error();
        ::close(fd);
    }
    return dir;
}

}  // namespace

// follow_link decides about the last part of the path only. A failure does not throw: it leaves
// dir_ null and the reason in error_.
Folder::Folder(const Path& path, bool follow_link) : path_(path) {
    dir_ = list_folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW)),
                       error_);
}

Folder::Folder(const Folder& parent, std::string_view name) : path_(parent.path_ / path_text::from_text(name)) {
    const EntryName entry(name);
    if (!parent.ok() || !entry.ok()) {
        // When the parent is closed and the name too long, the closed parent is what gets
        // reported.
        error_ = std::make_error_code(parent.ok() ? std::errc::filename_too_long : std::errc::bad_file_descriptor);
        return;
    }
    // Opening relative to the parent's descriptor still reaches the right folder if the parent has
    // been renamed since; path_ is then only its former name.
    dir_ = list_folder(::openat(dir_fd(parent.dir_), entry.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW),
                       error_);
}

Folder::~Folder() {
    if (dir_ != nullptr) {
        ::closedir(static_cast<DIR*>(dir_));
    }
}

Folder::Folder(Folder&& other) noexcept
    : path_(std::move(other.path_)),
      error_(other.error_),
      name_(std::move(other.name_)),
      dir_(std::exchange(other.dir_, nullptr)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
    // Without this test a move to itself would close the stream it is about to keep.
    if (this != &other) {
        if (dir_ != nullptr) {
            ::closedir(static_cast<DIR*>(dir_));
        }
        path_ = std::move(other.path_);
        error_ = other.error_;
        name_ = std::move(other.name_);
        dir_ = std::exchange(other.dir_, nullptr);
    }
    return *this;
}

// Tells whether the folder was opened. A listing that fails midway leaves this true and puts the
// reason in error_.
bool Folder::ok() const { return dir_ != nullptr; }

// Moves the stream's own position forward, so entries already returned do not come up again. False
// means either the end or a failure; on failure error_ is set.
bool Folder::next(Entry& entry) {
    if (dir_ == nullptr) {
        return false;
    }
    for (;;) {
        errno = 0;
        const dirent* found = ::readdir(static_cast<DIR*>(dir_));
        if (found == nullptr) {
            if (errno != 0) {
                error_ = last_error();
            }
            return false;
        }
        const char* name = found->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) {
            continue;
        }
        // Callers may pass the same Entry again and again; the reset keeps the info and has_info
        // of the previous entry from lingering.
        entry = Entry{};
        entry.name = name;
        switch (found->d_type) {
            case DT_DIR:
                entry.kind = Kind::folder;
                break;
            case DT_REG:
                entry.kind = Kind::file;
                break;
            case DT_LNK:
                entry.kind = Kind::link;
                break;
            case DT_FIFO:
            case DT_SOCK:
            case DT_CHR:
            case DT_BLK:
                entry.kind = Kind::special;
                break;
            case DT_UNKNOWN: {
                // Some file systems do not say: ask, without following a link.
                struct stat st {};
                // When this fails the entry is still returned, with its default kind and has_info
                // false, so that its name is not lost from the listing.
                if (::fstatat(dir_fd(dir_), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                    entry.info = info_of(st);
                    entry.kind = entry.info.kind;
                    entry.has_info = true;
                }
                break;
            }
            default:
                break;
        }
        return true;
    }
}

namespace {

// The entry `name` of the open folder `dir` (nullptr when it could not be opened); `flags` as
// fstatat takes them, saying whether a link is followed.
Info stat_entry(void* dir, std::string_view name, int flags, std::error_code& error) {
    const EntryName entry(name);
    if (dir == nullptr || !entry.ok()) {
        error = std::make_error_code(dir != nullptr ? std::errc::filename_too_long : std::errc::bad_file_descriptor);
        return {};
    }
    struct stat st {};
    const int result = ::fstatat(dir_fd(dir), entry.c_str(), &st, flags);
    return stat_info(result, st, error);
}

}  // namespace

Info Folder::info(std::string_view name, std::error_code& error) const {
    return stat_entry(dir_, name, AT_SYMLINK_NOFOLLOW, error);
}

// Flags of 0 make fstatat follow a link, so this describes what the link leads to, where info()
// describes the link.
Info Folder::target(std::string_view name, std::error_code& error) const { return stat_entry(dir_, name, 0, error); }

bool Folder::has(std::string_view name) const {
    std::error_code error;
    const Info found = info(name, error);
    // Answers no only when the lookup says that nothing is there. A name that could not be
    // examined, for lack of permission or because the folder is closed, counts as present.
    return found.kind != Kind::missing || error != std::errc::no_such_file_or_directory;
}

bool Folder::is_at(const Path& path) const {
    struct stat there {}, held {};
    // Device and inode together identify a folder, since inode numbers repeat across file systems.
    // The open stream keeps the held folder's inode from being reused while the two are compared.
    return dir_ != nullptr && ::stat(path.c_str(), &there) == 0 && ::fstat(dir_fd(dir_), &held) == 0 &&
           there.st_dev == held.st_dev && there.st_ino == held.st_ino;
}

namespace {

// Opens the folder `name` of the open folder `parent_fd`, creating it when absent and asked to;
// -1 with `error` set on failure, ELOOP whatever the system says when a link is there.
int open_folder_below(int parent_fd, const char* name, bool create, std::error_code& error) {
    constexpr int FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
    int fd = ::openat(parent_fd, name, FLAGS);
    if (fd < 0 && errno == ENOENT && create) {
        // EEXIST: made by someone else meanwhile; the open below says what it is.
        if (::mkdirat(parent_fd, name, 0777) != 0 && errno != EEXIST) {
            error = last_error();
            return -1;
        }
        // Opened again after the creation, still without following a link. There is no further
        // round: if the folder vanished in between, this failure is the one reported.
        fd = ::openat(parent_fd, name, FLAGS);
    }
    if (fd >= 0) {
        error.clear();
        return fd;
    }
    error = last_error();
    struct stat st {};
    // last_error only read errno, so it still holds the open's failure here. After ENOENT there is
    // nothing to look at.
    if (errno != ENOENT && ::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        error = std::make_error_code(std::errc::too_many_symbolic_link_levels);  // some systems say ENOTDIR
    }
    return -1;
}

}  // namespace

Folder Folder::open_or_create(const Folder& parent, std::string_view name, std::error_code& error, bool create) {
    Folder folder;
    folder.path_ = parent.path_ / path_text::from_text(name);
    const EntryName entry(name);
    if (!parent.ok() || !entry.ok()) {
        error = std::make_error_code(parent.ok() ? std::errc::filename_too_long : std::errc::bad_file_descriptor);
    } else if (const int fd = open_folder_below(dir_fd(parent.dir_), entry.c_str(), create, error); fd >= 0) {
        // list_folder takes over `fd` and closes it if no stream can be made, so nothing has to be
        // closed here on failure.
        folder.dir_ = list_folder(fd, error);
    }
    // The reason is kept in the folder as well as in `error`; a failed result has ok() false.
    folder.error_ = error;
    return folder;
}

// ---------------------------------------------------------------------------------------------
// File

File::~File() {
    // The result of this close is lost. After writing, call close() to learn of a failure that
    // shows only then.
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

bool File::ok() const { return fd_ >= 0; }

namespace {

// Wraps a descriptor just opened with `options`, or reports why it cannot be used.
int checked_open(int fd, const OpenOptions& options, std::error_code& error) {
    if (fd < 0) {
        error = last_error();
        return -1;
    }
    if (options.regular_only) {
        // The descriptor is closed on refusal, so the caller gets either a usable one or -1, with
        // nothing left to release.
        if ((error = check_regular(fd))) {
            ::close(fd);
            return -1;
        }
    }
    error.clear();
    return fd;
}

}  // namespace

File File::open(const Path& path, std::error_code& error, OpenOptions options) {
    return File(checked_open(::open(path.c_str(), open_flags(options)), options, error));
}

File File::open_in(const Folder& folder, std::string_view name, std::error_code& error, OpenOptions options) {
    const EntryName entry(name);
    if (!folder.ok() || !entry.ok()) {
        error = std::make_error_code(folder.ok() ? std::errc::filename_too_long : std::errc::bad_file_descriptor);
        return File();
    }
    return File(checked_open(::openat(dir_fd(folder.dir_), entry.c_str(), open_flags(options)), options, error));
}

File File::create(const Path& path, std::error_code& error) {
    // Empties a file already there and follows a link, unlike create_exclusive, which insists on
    // making a new file. The mode 0666 is reduced by the umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    error = fd < 0 ? last_error() : std::error_code();
    return File(fd);
}

int detail::folder_fd(const Folder& folder) { return dir_fd(folder.dir_); }

int detail::create_exclusive_at(int parent_fd, const char* name, std::error_code& error, bool replace_existing,
                        unsigned mode) {
    for (int attempt = 0;; ++attempt) {
        const int fd = ::openat(parent_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                                static_cast<mode_t>(mode));
        if (fd >= 0) {
            error.clear();
            return fd;
        }
        error = last_error();
        // At most two rounds: the first may meet a leftover and delete it, and if something is
        // there again in the second, EEXIST is returned instead of deleting once more.
        if (error.value() != EEXIST || !replace_existing || attempt > 0) {
            return -1;
        }
        // ENOENT means that the leftover went away by itself, so the creation is worth trying
        // again. With flags of 0 a folder is not removed.
        if (::unlinkat(parent_fd, name, 0) != 0 && errno != ENOENT) {
            error = last_error();
            return -1;
        }
    }
}

File File::create_exclusive(const Path& path, std::error_code& error, bool replace_existing, unsigned mode) {
    // AT_FDCWD makes a relative path count from the current folder, as in a plain open.
    return File(detail::create_exclusive_at(AT_FDCWD, path.c_str(), error, replace_existing, mode));
}

File File::create_in(const Folder& folder, std::string_view name, std::error_code& error, bool replace_existing,
                     unsigned mode) {
    const EntryName entry(name);
    if (!folder.ok() || !entry.ok()) {
        error = std::make_error_code(folder.ok() ? std::errc::filename_too_long : std::errc::bad_file_descriptor);
        return File();
    }
    return File(detail::create_exclusive_at(dir_fd(folder.dir_), entry.c_str(), error, replace_existing, mode));
}

File File::create_unique(const Path& folder, std::string_view prefix, Path& path, std::error_code& error,
                         std::string_view suffix) {
    // mkostemps creates the file exclusively with mode 0600 and a random name part.
    std::string pattern = path_text::to_text(folder / path_text::from_text(std::string(prefix) + "XXXXXX"));
    pattern += suffix;
    // The suffix length tells mkostemps where the six X end: prefix "log-" and suffix ".tmp" give
    // "log-XXXXXX.tmp" with length 4. The name is written into `pattern` itself, so `path` can
    // only be taken afterwards.
    const int fd = ::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    error = fd < 0 ? last_error() : std::error_code();
    path = path_text::from_text(pattern);
    return File(fd);
}

File File::open_append(const Path& path, std::error_code& error) {
    // O_APPEND moves to the current end of the file at each write, so what is already there is
    // kept.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    error = fd < 0 ? last_error() : std::error_code();
    return File(fd);
}

// May return fewer bytes than asked for. A result of 0 for a nonzero `size` is the end of the file
// if `error` is clear, and a failure if it is set. A read interrupted by a signal is simply
// repeated.
std::size_t File::read(char* buffer, std::size_t size, std::error_code& error) {
    for (;;) {
        const ssize_t got = ::read(fd_, buffer, size);
        if (got >= 0) {
            error.clear();
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            error = last_error();
            return 0;
        }
    }
}

std::error_code File::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd_, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_error();
        }
        // Without this a write that keeps accepting nothing would loop forever.
        if (put == 0) {
            return std::make_error_code(std::errc::io_error);
        }
        // One write may take only part: of 10 bytes with 6 taken, the next round offers the last
        // 4. After a failure the earlier part stays in the file.
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

Info File::info(std::error_code& error) const {
    struct stat st {};
    const int result = ::fstat(fd_, &st);
    return stat_info(result, st, error);
}

// Covers the file's content and its own metadata, but not necessarily its name in the folder,
// which takes a flush of the folder too.
std::error_code File::flush() { return ::fsync(fd_) == 0 ? std::error_code() : last_error(); }

std::error_code File::close() {
    if (fd_ < 0) {
        return std::make_error_code(std::errc::bad_file_descriptor);
    }
    // The descriptor is gone whatever close says; retrying could close someone else's.
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0 ? std::error_code() : last_error();
}

// ---------------------------------------------------------------------------------------------
// Changing the tree

std::error_code create_folder(const Path& path, unsigned mode) {
    // The umask takes bits away from `mode`. The parent must exist, and an entry already there
    // gives EEXIST.
    return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 ? std::error_code() : last_error();
}

namespace {

// A rename between two entries, each named relative to a folder (AT_FDCWD for a path). Without
// `replace` an entry already at the target refuses the rename, in the rename itself where the
// file system can, else by a look first.
std::error_code rename_at(int from_fd, const char* from, int to_fd, const char* to, bool replace) {
    if (!replace) {
#ifdef RENAME_NOREPLACE
        // Here the check and the rename are one step, so no entry made by another process in
        // between can be overwritten.
        if (::renameat2(from_fd, from, to_fd, to, RENAME_NOREPLACE) == 0) {
            return {};
        }
        // These two say that the flag may not be supported here, so the look below is used
        // instead. EINVAL can also mean a folder moved into itself; the plain rename then reports
        // that again. Other errors, EEXIST among them, are final.
        if (errno != EINVAL && errno != ENOSYS) {
            return last_error();
        }
#endif
        struct stat st {};
        // Does not follow links, so a link whose target is gone also counts as an entry in the
        // way.
        if (::fstatat(to_fd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            return std::make_error_code(std::errc::file_exists);
        }
    }
    return ::renameat(from_fd, from, to_fd, to) == 0 ? std::error_code() : last_error();
}

}  // namespace

std::error_code rename(const Path& from, const Path& to, bool replace) {
    return rename_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), replace);
}

std::error_code remove_in(const Folder& folder, std::string_view name) {
    const EntryName entry(name);
    if (!folder.ok() || !entry.ok()) {
        return std::make_error_code(folder.ok() ? std::errc::filename_too_long : std::errc::bad_file_descriptor);
    }
    // Flags of 0 remove a file or a link itself; a folder is refused.
    return ::unlinkat(dir_fd(folder.dir_), entry.c_str(), 0) == 0 ? std::error_code() : last_error();
}

std::error_code rename_in(const Folder& from, std::string_view from_name, const Folder& to, std::string_view to_name,
                          bool replace) {
    const EntryName source(from_name), target(to_name);
    // Closed folders are reported before names that are too long, whichever side they are on.
    if (!from.ok() || !to.ok()) {
        return std::make_error_code(std::errc::bad_file_descriptor);
    }
    if (!source.ok() || !target.ok()) {
        return std::make_error_code(std::errc::filename_too_long);
    }
    return rename_at(dir_fd(from.dir_), source.c_str(), dir_fd(to.dir_), target.c_str(), replace);
}

std::error_code remove_file(const Path& path) {
    return ::unlink(path.c_str()) == 0 ? std::error_code() : last_error();
}

std::error_code remove_folder(const Path& path) {
    return ::rmdir(path.c_str()) == 0 ? std::error_code() : last_error();
}

std::error_code remove_tree(const Path& path, Path* failed_path) {
    // O_NOFOLLOW together with O_DIRECTORY refuses a link at `path`, so its target is not emptied.
    // A path that does not exist is a failure too, not a success.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (failed_path != nullptr) {
            *failed_path = path;
        }
        return last_error();
    }
    // By now empty_folder has closed `fd` and named the entry that failed, so failed_path must not
    // be overwritten here. Entries deleted before the failure stay deleted.
    if (const std::error_code error = empty_folder(fd, path, failed_path)) {
        return error;
    }
    if (::rmdir(path.c_str()) != 0) {
        if (failed_path != nullptr) {
            *failed_path = path;
        }
        return last_error();
    }
    return {};
}

std::optional<unsigned> permission_bits(const Path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    // The mask drops the file type, set-id and sticky bits: 0100755 gives 0755. An empty optional
    // keeps a failure apart from a file whose bits are 0.
    return static_cast<unsigned>(info.st_mode & 0777);
}

std::error_code set_permission_bits(const Path& path, unsigned bits) {
    // chmod ignores the umask, so the bits are set exactly. Because of the mask, 04755 is set as
    // 0755.
    return ::chmod(path.c_str(), static_cast<mode_t>(bits & 0777)) == 0 ? std::error_code() : last_error();
}

std::error_code hard_link(const Path& existing, const Path& link) {
    // Both names then lead to the same content, so they must be on one file system (else EXDEV). A
    // name already at `link` is not replaced.
    return ::link(existing.c_str(), link.c_str()) == 0 ? std::error_code() : last_error();
}

}  // namespace strandkeep::file_io
