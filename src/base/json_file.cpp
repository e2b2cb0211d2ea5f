#include "base/json_file.h"

#include <cerrno>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace strandkeep::json_file {
namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, std::error_code code) {
    throw std::filesystem::filesystem_error(what, path, code);
}

#ifdef _WIN32
std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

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
#endif

}  // namespace

std::string to_text(const nlohmann::ordered_json& document) {
    // Text that is not valid UTF-8 is written with replacement characters instead of failing.
    std::string text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    text += '\n';
#ifdef _WIN32
    std::string crlf;
    crlf.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') {
            crlf += '\r';
        }
        crlf += c;
    }
    return crlf;
#else
    return text;
#endif
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef _WIN32
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        fail("cannot replace file", to, last_error());
    }
#else
    if (::rename(from.c_str(), to.c_str()) != 0) {
        fail("cannot replace file", to, {errno, std::generic_category()});
    }
#endif
}

void atomic_write(const std::filesystem::path& path, const nlohmann::ordered_json& document) {
    std::filesystem::path temp = path;
    temp += ".tmp";
    write_whole_file(temp, to_text(document));
    replace_file(temp, path);
}

}  // namespace strandkeep::json_file
