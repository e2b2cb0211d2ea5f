// The storage under the files on POSIX systems: volume figures, copies with their metadata,
// and flushes to the device.
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/file_io_posix_internal.h"
#include "base/path_text.h"

namespace strandkeep::file_io {

// ---------------------------------------------------------------------------------------------
// Volumes

std::optional<std::int64_t> free_space(const Path& path, std::error_code& error) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) {
        error = last_error();
        return std::nullopt;
    }
    error.clear();
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

std::optional<std::uint64_t> volume_serial(const Path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(info.st_dev);
}

// ---------------------------------------------------------------------------------------------
// Copy with metadata

namespace {

struct CopyFailure {
    std::error_code error;
    bool on_source = false;
};

const CopyFailure INTERRUPTED{std::make_error_code(std::errc::operation_canceled), false};

// Closes a descriptor of the copy when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Closes now and says how that went (network file systems report write failures here).
    std::error_code close() {
        const int result = ::close(std::exchange(fd_, -1));  // gone whatever close says
        return result == 0 ? std::error_code() : last_error();
    }

private:
    int fd_;
};

// Whether the copy is to be abandoned now that another chunk is written.
bool told_to_stop(const CopyStop& should_stop) { return should_stop && should_stop(); }

std::optional<CopyFailure> copy_by_read_write(int in, int out, std::int64_t& copied, const CopyStop& should_stop) {
    // The source was opened without blocking, which a regular file's reads ignore on most file
    // systems; a read through a buffer waits as reads of files do.
    if (::fcntl(in, F_SETFL, 0) != 0) {
        return CopyFailure{last_error(), true};
    }
    static thread_local std::vector<char> buffer(1 << 18);
    std::int64_t since_asked = 0;
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return CopyFailure{last_error(), true};
        }
        if (got == 0) {
            return std::nullopt;
        }
        for (ssize_t put = 0; put < got;) {
            const ssize_t n = ::write(out, buffer.data() + put, static_cast<std::size_t>(got - put));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return CopyFailure{n < 0 ? last_error() : std::make_error_code(std::errc::io_error), false};
            }
            put += n;
        }
        copied += got;
        since_asked += got;
        if (since_asked >= COPY_CHUNK_BYTES) {
            since_asked = 0;
            if (told_to_stop(should_stop)) {
                return INTERRUPTED;
            }
        }
    }
}

// Copies the content in the kernel where it can (copy_file_range, a reflink on file systems
// that offer one), else through a buffer, asking `should_stop` after each chunk. Copies up to
// the size seen at open: the size test afterwards catches a file that changed meanwhile.
// `copied` receives the bytes written.
std::optional<CopyFailure> copy_content(int in, int out, std::int64_t size, std::int64_t& copied,
                                        const CopyStop& should_stop) {
    copied = 0;
    while (copied < size) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr,
                                            static_cast<std::size_t>(std::min(size - copied, COPY_CHUNK_BYTES)), 0);
        if (n > 0) {
            copied += n;
            if (copied < size && told_to_stop(should_stop)) {
                return INTERRUPTED;
            }
            continue;
        }
        if (n == 0) {
            if (copied == 0) {
                break;  // some file systems report nothing here; the buffer copy below decides
            }
            return std::nullopt;
        }
        if (errno == EINTR) {
            continue;
        }
        const int error = errno;
        if (copied == 0 && (error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
                            error == EPERM || error == EBADF)) {
            break;
        }
        return CopyFailure{std::error_code(error, std::generic_category()), false};
    }
    if (copied == 0) {
        return copy_by_read_write(in, out, copied, should_stop);
    }
    return std::nullopt;
}

// The process's umask, read once without changing it (/proc/self/status); nothing where the
// system does not say, and then every copy sets its permission bits itself.
std::optional<mode_t> process_umask() {
    static const std::optional<mode_t> mask = []() -> std::optional<mode_t> {
        std::FILE* status = std::fopen("/proc/self/status", "re");
        if (status == nullptr) {
            return std::nullopt;
        }
        std::optional<mode_t> found;
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr) {
            unsigned value = 0;
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                found = static_cast<mode_t>(value & 0777);
                break;
            }
        }
        std::fclose(status);
        return found;
    }();
    return mask;
}

// Opens the source of a copy, `name` relative to `folder_fd` (AT_FDCWD for a path), following a
// link to a file. A pipe put where the scan saw a file would make a plain open wait for a
// writer, and no stop could end the run: the open does not wait (O_NONBLOCK), and what is not a
// regular file once open is refused, as a device or folder is. `st` receives what it is.
int open_source(int folder_fd, const char* name, struct stat& st, std::error_code& error) {
    const int fd = ::openat(folder_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = last_error();
        return -1;
    }
    if (::fstat(fd, &st) != 0) {
        error = last_error();
    } else if (!S_ISREG(st.st_mode)) {
        error = std::make_error_code(std::errc::invalid_argument);
    } else {
        return fd;
    }
    ::close(fd);
    return -1;
}

// Where a copy reads and writes: each side a folder's descriptor (AT_FDCWD for a path) and a
// name in it, and the paths that failures name.
struct CopySides {
    int from_fd;
    const char* from_name;
    const Path& from_path;
    int to_fd;
    const char* to_name;
    const Path& to_path;
};

std::optional<CopySizes> copy_between(const CopySides& sides, std::error_code& error, Path& failed_path,
                                      const CopyStop& should_stop) {
    const auto fail_on = [&](const Path& side, std::error_code code) -> std::optional<CopySizes> {
        error = code;
        failed_path = side;
        return std::nullopt;
    };
    struct stat source {};
    std::error_code opened;
    Descriptor in(open_source(sides.from_fd, sides.from_name, source, opened));
    if (!in.ok()) {
        return fail_on(sides.from_path, opened);
    }
    // Permission bits without set-user/group-id: the copy belongs to whoever runs the backup.
    // Given at creation, they need no chmod unless the umask takes some of them away.
    const mode_t bits = source.st_mode & 0777;
    const std::optional<mode_t> umask = process_umask();
    std::error_code created;
    Descriptor out(detail::create_exclusive_at(sides.to_fd, sides.to_name, created, true, bits));
    if (!out.ok()) {
        return fail_on(sides.to_path, created);
    }
    std::int64_t copied = 0;
    if (const auto failure =
            copy_content(in.get(), out.get(), static_cast<std::int64_t>(source.st_size), copied, should_stop)) {
        return fail_on(failure->on_source ? sides.from_path : sides.to_path, failure->error);
    }
    if ((!umask || (bits & *umask) != 0) && ::fchmod(out.get(), bits) != 0) {
        return fail_on(sides.to_path, last_error());
    }
    // Last of all, since writing moves the time: the next run compares it.
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (::futimens(out.get(), times) != 0) {
        return fail_on(sides.to_path, last_error());
    }
    struct stat after_source {};
    if (::fstat(in.get(), &after_source) != 0) {
        return fail_on(sides.from_path, last_error());
    }
    if (const std::error_code closed = out.close()) {
        return fail_on(sides.to_path, closed);
    }
    error.clear();
    return CopySizes{static_cast<std::int64_t>(after_source.st_size), copied};
}

}  // namespace

std::optional<CopySizes> copy_with_metadata(const Path& from, const Path& to, std::error_code& error,
                                            Path& failed_path, const CopyStop& should_stop) {
    return copy_between({AT_FDCWD, from.c_str(), from, AT_FDCWD, to.c_str(), to}, error, failed_path, should_stop);
}

std::optional<CopySizes> copy_into(const Path& from, const Folder& folder, std::string_view name,
                                   std::error_code& error, Path& failed_path, const CopyStop& should_stop) {
    const Path to = folder.path() / path_text::from_text(name);
    const detail::EntryName to_name(name);
    if (!folder.ok() || !to_name.ok()) {
        error = detail::unusable(folder.ok());
        failed_path = to;
        return std::nullopt;
    }
    return copy_between({AT_FDCWD, from.c_str(), from, detail::folder_fd(folder), to_name.c_str(), to}, error,
                        failed_path, should_stop);
}

std::optional<CopySizes> copy_into(const Folder& from_folder, std::string_view from_name, const Folder& folder,
                                   std::string_view name, std::error_code& error, Path& failed_path,
                                   const CopyStop& should_stop) {
    const Path from = from_folder.path() / path_text::from_text(from_name);
    const Path to = folder.path() / path_text::from_text(name);
    const detail::EntryName source_name(from_name), to_name(name);
    if (!from_folder.ok() || !source_name.ok()) {
        error = detail::unusable(from_folder.ok());
        failed_path = from;
        return std::nullopt;
    }
    if (!folder.ok() || !to_name.ok()) {
        error = detail::unusable(folder.ok());
        failed_path = to;
        return std::nullopt;
    }
    return copy_between(
        {detail::folder_fd(from_folder), source_name.c_str(), from, detail::folder_fd(folder), to_name.c_str(), to},
        error, failed_path, should_stop);
}

// ---------------------------------------------------------------------------------------------
// Flushing

namespace {

// Opens `path` for reading with `flags` and forces what the system holds of it to the device.
std::error_code open_and_sync(const Path& path, int flags) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) {
        return last_error();
    }
    const std::error_code error = ::fsync(fd) == 0 ? std::error_code() : last_error();
    ::close(fd);
    return error;
}

}  // namespace

std::error_code flush_folder(const Path& path) { return open_and_sync(path, O_DIRECTORY); }

// Linux and the BSDs flush a file opened for reading alike.
std::error_code flush_file(const Path& path) { return open_and_sync(path, O_NOFOLLOW); }

std::error_code rename_durably(const Path& from, const Path& to, bool replace) {
    if (const std::error_code error = file_io::rename(from, to, replace)) {
        return error;
    }
    const Path to_folder = full_path(to).parent_path();
    const Path from_folder = full_path(from).parent_path();
    if (const std::error_code error = flush_folder(to_folder)) {
        return error;
    }
    return from_folder == to_folder ? std::error_code() : flush_folder(from_folder);
}

std::error_code flush_file_system(const Path& path) {
#ifdef __linux__
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return last_error();
    }
    const std::error_code error = ::syncfs(fd) == 0 ? std::error_code() : last_error();
    ::close(fd);
    return error;
#else
    (void)path;
    ::sync();
    return {};
#endif
}

}  // namespace strandkeep::file_io
