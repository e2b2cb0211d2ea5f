// The storage under the files on POSIX systems: volume figures, copies with their metadata,
// and flushes to the device.
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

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

// Whether the copy is to be abandoned now that another chunk is written.
bool told_to_stop(const CopyStop& should_stop) { return should_stop && should_stop(); }

std::optional<CopyFailure> copy_by_read_write(File& in, File& out, const CopyStop& should_stop) {
    static thread_local std::vector<char> buffer(1 << 18);
    std::int64_t since_asked = 0;
    for (;;) {
        std::error_code error;
        const std::size_t got = in.read(buffer.data(), buffer.size(), error);
        if (error) {
            return CopyFailure{error, true};
        }
        if (got == 0) {
            return std::nullopt;
        }
        if (const std::error_code failed = out.write_all({buffer.data(), got})) {
            return CopyFailure{failed, false};
        }
        since_asked += static_cast<std::int64_t>(got);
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
std::optional<CopyFailure> copy_content(File& in, File& out, std::int64_t size, const CopyStop& should_stop) {
    std::int64_t copied = 0;
    while (copied < size) {
        const ssize_t n = ::copy_file_range(in.native(), nullptr, out.native(), nullptr,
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
        return copy_by_read_write(in, out, should_stop);
    }
    return std::nullopt;
}

// Copies `from` into the file that `create` makes (named `to` in failures).
template <typename Create>
std::optional<CopySizes> copy_to(const Path& from, const Path& to, const Create& create, std::error_code& error,
                                 Path& failed_path, const CopyStop& should_stop) {
    const auto fail_on = [&](const Path& side, std::error_code code) -> std::optional<CopySizes> {
        error = code;
        failed_path = side;
        return std::nullopt;
    };
    // A pipe put where the scan saw a file would make a plain open wait for a writer, and no
    // stop could end the run: it is refused once open instead, as a device or folder is.
    std::error_code opened;
    File in = File::open(from, opened, OpenOptions{.follow_link = true, .regular_only = true});
    if (!in.ok()) {
        return fail_on(from, opened);
    }
    const int in_fd = in.native();
    struct stat source {};
    if (::fstat(in_fd, &source) != 0) {
        return fail_on(from, last_error());
    }
    std::error_code created;
    File out = create(created);
    if (!out.ok()) {
        return fail_on(to, created);
    }
    const int out_fd = out.native();
    if (const auto failure = copy_content(in, out, static_cast<std::int64_t>(source.st_size), should_stop)) {
        return fail_on(failure->on_source ? from : to, failure->error);
    }
    // Permission bits without set-user/group-id: the copy belongs to whoever runs the backup.
    if (::fchmod(out_fd, source.st_mode & 0777) != 0) {
        return fail_on(to, last_error());
    }
    // Last of all, since writing moves the time: the next run compares it.
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (::futimens(out_fd, times) != 0) {
        return fail_on(to, last_error());
    }
    struct stat after_source {}, after_copy {};
    if (::fstat(in_fd, &after_source) != 0) {
        return fail_on(from, last_error());
    }
    if (::fstat(out_fd, &after_copy) != 0) {
        return fail_on(to, last_error());
    }
    if (const std::error_code closed = out.close()) {  // network file systems report write failures here
        return fail_on(to, closed);
    }
    error.clear();
    return CopySizes{static_cast<std::int64_t>(after_source.st_size), static_cast<std::int64_t>(after_copy.st_size)};
}

}  // namespace

std::optional<CopySizes> copy_with_metadata(const Path& from, const Path& to, std::error_code& error,
                                            Path& failed_path, const CopyStop& should_stop) {
    const auto create = [&](std::error_code& created) { return File::create_exclusive(to, created, true); };
    return copy_to(from, to, create, error, failed_path, should_stop);
}

std::optional<CopySizes> copy_into(const Path& from, const Folder& folder, std::string_view name,
                                   std::error_code& error, Path& failed_path, const CopyStop& should_stop) {
    const auto create = [&](std::error_code& created) { return File::create_in(folder, name, created, true); };
    return copy_to(from, folder.path() / path_text::from_text(name), create, error, failed_path, should_stop);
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
