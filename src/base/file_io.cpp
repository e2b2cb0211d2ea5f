#include "base/file_io.h"

#include <cerrno>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace strandkeep::file_io {

void fail(const char* what, const std::filesystem::path& path, const std::error_code& code) {
    throw std::filesystem::filesystem_error(what, path, code);
}

#ifdef _WIN32
std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }
#else
std::error_code last_error() { return {errno, std::generic_category()}; }
#endif

std::string error_text(const std::error_code& error) { return error.message(); }

#ifdef _WIN32
std::filesystem::path full_path(const std::filesystem::path& path) {
    const std::wstring& text = path.native();
    // A long-path prefix turns off the system's parsing: such a path is taken as it stands.
    if (text.empty() || text.rfind(L"\\\\?\\", 0) == 0) {
        return path;
    }
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFullPathNameW(text.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
        if (length == 0) {
            return path;
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        buffer.assign(length, L'\0');  // too small: `length` is the size it needs
    }
}
#else
std::filesystem::path full_path(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return (error ? path : absolute).lexically_normal();
}
#endif

std::filesystem::path executable_path() {
#ifdef _WIN32
    std::wstring buffer(MAX_PATH, L'\0');
    // A name that does not fit is cut off: try again with room for a long (\\?\) path.
    while (buffer.size() <= 32768) {
        const DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return {};
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
    return {};
#else
    std::error_code error;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path{} : exe;
#endif
}

#ifdef _WIN32
void write_whole_file(const std::filesystem::path& path, const std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        fail("cannot create file", path, last_error());
    }
    DWORD written = 0;
    const BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    const std::error_code error = ok ? std::error_code{} : last_error();
    CloseHandle(file);
    if (!ok || written != bytes.size()) {
        fail("cannot write file", path, error ? error : std::make_error_code(std::errc::io_error));
    }
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        fail("cannot replace file", to, last_error());
    }
}
#else
void write_whole_file(const std::filesystem::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        fail("cannot create file", path, {errno, std::generic_category()});
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            ::close(fd);
            fail("cannot write file", path, {error, std::generic_category()});
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        fail("cannot write file", path, {errno, std::generic_category()});
    }
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        fail("cannot replace file", to, {errno, std::generic_category()});
    }
}
#endif

}  // namespace strandkeep::file_io
