#include "core/destination.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include <spdlog/fmt/fmt.h>

#include "base/clock.h"
#include "base/file_io.h"
#include "base/json_file.h"
#include "base/logging.h"
#include "base/path_text.h"
#include "update/version.h"

#ifdef _WIN32
#include <windows.h>

#include <cwctype>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

namespace strandkeep::destination {
namespace {

namespace fs = std::filesystem;

constexpr const char* README_TEXT =
    "This folder is a Quorvex Strandkeep destination. Do not delete this file - the program "
    "refuses to write here without it, which is what stops it from filling up the wrong disk.";

constexpr const char* MSG_NOT_WRITABLE = "The program cannot write to this folder.";

spdlog::logger& logger() {
    static const auto logger = logging::get("destination");
    return *logger;
}

// The system's description of a failure, as shown to the user inside "(...)".
// Windows messages end with a line break, which would split the how-line.
std::string error_text(const std::error_code& error) {
    std::string text = error.message();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text.empty() ? fmt::format("error {}", error.value()) : text;
}

// A marker member as text. Only a hand-edited marker holds anything but a string there:
// a missing member or null gives `fallback`, other values their compact JSON text.
std::string member_text(const Marker& marker, const char* key, const char* fallback) {
    const auto found = marker.find(key);
    if (found == marker.end() || found->is_null()) {
        return fallback;
    }
    if (found->is_string()) {
        return found->get<std::string>();
    }
    return found->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string path_text_of(const fs::path& path) { return path_text::to_text(path); }

#ifdef _WIN32
std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

// Creates (or truncates) the probe, writes the payload and forces it to the device.
std::error_code write_probe(const fs::path& probe, const std::string& payload) {
    HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    std::error_code error;
    DWORD written = 0;
    if (!WriteFile(file, payload.data(), static_cast<DWORD>(payload.size()), &written, nullptr)) {
        error = last_error();
    } else if (written != payload.size()) {
        error = std::make_error_code(std::errc::io_error);
    } else if (!FlushFileBuffers(file)) {
        error = last_error();
    }
    if (!CloseHandle(file) && !error) {
        error = last_error();
    }
    return error;
}

std::error_code read_probe(const fs::path& probe, std::string& content) {
    HANDLE file = CreateFileW(probe.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    std::error_code error;
    char buffer[4096];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
            error = last_error();
            break;
        }
        if (got == 0) {
            break;
        }
        content.append(buffer, got);
    }
    CloseHandle(file);
    return error;
}
#else
std::error_code errno_error() { return {errno, std::generic_category()}; }

// Creates (or truncates) the probe, writes the payload and forces it to the device.
std::error_code write_probe(const fs::path& probe, const std::string& payload) {
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return errno_error();
    }
    std::error_code error;
    std::size_t done = 0;
    while (!error && done < payload.size()) {
        const ssize_t n = ::write(fd, payload.data() + done, payload.size() - done);
        if (n < 0) {
            if (errno != EINTR) {
                error = errno_error();
            }
            continue;
        }
        done += static_cast<std::size_t>(n);
    }
    if (!error && ::fsync(fd) != 0) {
        error = errno_error();
    }
    if (::close(fd) != 0 && !error) {
        error = errno_error();
    }
    return error;
}

std::error_code read_probe(const fs::path& probe, std::string& content) {
    const int fd = ::open(probe.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno_error();
    }
    std::error_code error;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno_error();
            break;
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return error;
}
#endif

#ifdef _WIN32
// The root of the volume holding an absolute path: "C:\", "\\server\share\", or empty.
std::wstring volume_root(const std::wstring& path) {
    const auto is_sep = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    if (path.size() >= 2 && path[1] == L':' && iswalpha(path[0])) {
        return path.substr(0, 2) + L"\\";
    }
    // A network path: two backslashes, server, backslash, share.
    if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
        const std::size_t server_end = path.find_first_of(L"\\/", 2);
        if (server_end != std::wstring::npos && server_end > 2) {
            const std::size_t share_end = path.find_first_of(L"\\/", server_end + 1);
            const std::wstring share = path.substr(server_end + 1, share_end == std::wstring::npos
                                                                       ? std::wstring::npos
                                                                       : share_end - server_end - 1);
            if (!share.empty()) {
                return L"\\\\" + path.substr(2, server_end - 2) + L"\\" + share + L"\\";
            }
        }
    }
    // No drive part: take the third and fourth backslash-separated parts as server and share.
    std::vector<std::wstring> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find(L'\\', start);
        parts.push_back(path.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
        if (end == std::wstring::npos) {
            break;
        }
        start = end + 1;
    }
    if (parts.size() >= 4) {
        return L"\\\\" + parts[2] + L"\\" + parts[3] + L"\\";
    }
    return {};
}

std::string platform_volume_id(const fs::path& path) {
    const std::wstring root = volume_root(make_absolute(path).wstring());
    if (root.empty()) {
        return {};
    }
    DWORD serial = 0;
    if (!GetVolumeInformationW(root.c_str(), nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) {
        return {};
    }
    return fmt::format("win:{:08X}", static_cast<unsigned long>(serial));
}

std::int64_t platform_free_bytes(const fs::path& path) {
    ULARGE_INTEGER total_free{};
    // The third figure is the volume's free space, not limited by the user's quota.
    if (!GetDiskFreeSpaceExW(path.c_str(), nullptr, nullptr, &total_free)) {
        throw fs::filesystem_error("cannot read free space", path, last_error());
    }
    return static_cast<std::int64_t>(total_free.QuadPart);
}
#else
std::string platform_volume_id(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        throw fs::filesystem_error("cannot read volume", path, errno_error());
    }
    return fmt::format("posix:{}", static_cast<unsigned long long>(info.st_dev));
}

std::int64_t platform_free_bytes(const fs::path& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) {
        throw fs::filesystem_error("cannot read free space", path, errno_error());
    }
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}
#endif

}  // namespace

std::string_view code_text(Code code) {
    switch (code) {
        case Code::ok: return "ok";
        case Code::missing_path: return "missing_path";
        case Code::not_a_dir: return "not_a_dir";
        case Code::no_marker: return "no_marker";
        case Code::bad_marker: return "bad_marker";
        case Code::job_mismatch: return "job_mismatch";
        case Code::volume_mismatch: return "volume_mismatch";
        case Code::not_writable: return "not_writable";
    }
    return "?";
}

std::string Result::text() const { return "<Destination " + std::string(code_text(code)) + ">"; }

Result Result::success(Marker marker) { return Result{Code::ok, "", "", std::move(marker)}; }

Result Result::failure(Code code, std::string message, std::string how, Marker marker) {
    return Result{code, std::move(message), std::move(how), std::move(marker)};
}

fs::path make_absolute(const fs::path& path) {
    fs::path absolute = file_io::full_path(path);
    // "/a/b/" normalises to "/a/b/"; drop the empty last element but keep a bare root.
    if (absolute.has_relative_path() && !absolute.has_filename()) {
        absolute = absolute.parent_path();
    }
    return absolute;
}

fs::path marker_path(const fs::path& root) { return root / MARKER_NAME; }

fs::path archive_root(const fs::path& root) { return root / ARCHIVE_DIRNAME; }

Result verify(const fs::path& root, const std::string& job_id) {
    if (root.empty()) {
        return Result::failure(Code::missing_path, "No backup folder has been chosen yet.",
                               "Open Settings and choose where to keep the backup.");
    }
    const fs::path absolute = make_absolute(root);
    std::error_code error;
    const fs::file_status status = fs::status(absolute, error);
    if (!fs::exists(status)) {
        // Never create it: a missing folder usually means the disk is unplugged, and creating
        // the path would put the backup on whatever disk answers to it now.
        return Result::failure(Code::missing_path, "The backup disk is not connected.",
                               "Plug in the backup disk (or connect the network folder) so that " +
                                   path_text_of(absolute) + " is available again, then run the backup.");
    }
    if (!fs::is_directory(status)) {
        return Result::failure(Code::not_a_dir, "The backup location is a file, not a folder.",
                               "Open Settings and choose a folder.");
    }
    std::optional<Marker> marker = read_marker(absolute);
    if (!marker) {
        return Result::failure(Code::no_marker, "This folder is not set up as a backup destination.",
                               "This is usually a different disk that happens to use the same drive "
                               "letter. Check the disk. If the folder really is the right one, open "
                               "Settings and choose it again to set it up.");
    }
    if (member_text(*marker, "job_id", "") != job_id) {
        // Built before the marker moves into the result.
        std::string how = "It was set up for \u201C" + member_text(*marker, "job_name", "?") +
                          "\u201D. Choose another folder, or use a subfolder of this one.";
        return Result::failure(Code::job_mismatch, "This folder belongs to a different backup job.", std::move(how),
                               std::move(*marker));
    }
    const std::string marked_volume = member_text(*marker, "volume_id", "");
    if (!marked_volume.empty()) {
        const std::string current_volume = volume_id(absolute);
        if (!current_volume.empty() && current_volume != marked_volume) {
            return Result::failure(Code::volume_mismatch,
                                   "This is a different disk than the one the backup was set up on.",
                                   "The drive letter was probably reassigned to another disk. Connect the "
                                   "right disk, or open Settings and choose the folder again to accept "
                                   "this one.",
                                   std::move(*marker));
        }
    }
    return Result::success(std::move(*marker));
}

std::optional<Marker> read_marker(const fs::path& root) {
    std::string text;
    try {
        std::ifstream in(marker_path(root), std::ios::binary);
        if (!in) {
            return std::nullopt;
        }
        // A read error (a folder at the marker's name, a failing disk) surfaces as an exception.
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) {
            return std::nullopt;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The JSON parser would skip a byte-order mark; the marker format has none.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
        return std::nullopt;
    }
    // The parser rejects ill-formed UTF-8 inside strings; outside them any such byte is a syntax error.
    Marker marker = Marker::parse(text, nullptr, false);
    if (marker.is_discarded() || !marker.is_object()) {
        return std::nullopt;
    }
    return marker;
}

Marker _write_marker(const fs::path& root, const std::string& job_id, const std::string& job_name) {
    Marker marker = Marker::object();
    marker["job_id"] = job_id;
    marker["job_name"] = job_name;
    marker["created_at"] = clock::local_text(clock::now(), clock::JSON_TIME_PATTERN);
    marker["created_by"] = version::PRODUCT_NAME;
    marker["app_version"] = version::VERSION;
    marker["volume_id"] = volume_id(root);
    marker["_readme"] = README_TEXT;
    json_file::atomic_write(marker_path(root), marker);
    return marker;
}

Result write_test(const fs::path& root) {
    const fs::path probe = root / PROBE_NAME;
    const std::string payload = fmt::format("{} write test {:.6f}", version::PRODUCT_NAME, clock::now());

    Result result = Result::success();
    std::string read_back;
    std::error_code error = write_probe(probe, payload);
    if (!error) {
        error = read_probe(probe, read_back);
    }
    if (error) {
        result = Result::failure(Code::not_writable, MSG_NOT_WRITABLE,
                                 "Check that the disk is not read-only and that you have permission. (" +
                                     error_text(error) + ")");
    } else if (read_back != payload) {
        result = Result::failure(Code::not_writable, "The test file did not read back correctly.",
                                 "The disk may be failing. Try another disk.");
    }

    std::error_code remove_error;
    fs::remove(probe, remove_error);  // a probe that was never created is no error
    if (remove_error) {
        logger().warn("Could not remove the write-test file {}: {}", path_text_of(probe), error_text(remove_error));
    }
    return result;
}

Result designate(const fs::path& root, const std::string& job_id, const std::string& job_name) {
    // Made absolute, an empty path would name the program's current folder.
    if (root.empty()) {
        return Result::failure(Code::missing_path, "No backup folder has been chosen yet.",
                               "Open Settings and choose where to keep the backup.");
    }
    const fs::path absolute = make_absolute(root);

    std::error_code error;
    fs::create_directories(absolute, error);
    if (error) {
        return Result::failure(Code::not_writable, "The folder could not be created.",
                               "Check the path and your permissions. (" + error_text(error) + ")");
    }

    // A marker of the same job does not stop us: designating again accepts a new volume.
    if (std::optional<Marker> existing = read_marker(absolute);
        existing && !existing->empty() && member_text(*existing, "job_id", "") != job_id) {
        std::string how = "It belongs to \u201C" + member_text(*existing, "job_name", "?") +
                          "\u201D. Choose an empty folder instead.";
        return Result::failure(Code::job_mismatch, "This folder is already used by a different backup job.",
                               std::move(how), std::move(*existing));
    }

    Result tested = write_test(absolute);
    if (!tested.ok()) {
        return tested;
    }

    Marker marker;
    try {
        marker = _write_marker(absolute, job_id, job_name);
    } catch (const std::system_error& failure) {
        return Result::failure(Code::not_writable, "The destination marker could not be saved.",
                               "Check your permissions. (" + error_text(failure.code()) + ")");
    }
    const std::string volume = member_text(marker, "volume_id", "");
    logger().info("Destination ready: {} (volume {})", path_text_of(absolute), volume.empty() ? "?" : volume);
    return Result::success(std::move(marker));
}

std::string volume_id(const fs::path& path) {
    try {
        return platform_volume_id(path);
    } catch (const fs::filesystem_error& failure) {
        logger().debug("Could not read the volume id for {}: {}", path_text_of(path), error_text(failure.code()));
    } catch (const std::exception& failure) {
        logger().debug("Could not read the volume id for {}: {}", path_text_of(path), failure.what());
    }
    return {};
}

std::int64_t free_bytes(const fs::path& path) {
    try {
        return platform_free_bytes(path);
    } catch (const fs::filesystem_error& failure) {
        logger().debug("Could not read free space for {}: {}", path_text_of(path), error_text(failure.code()));
    }
    return -1;
}

std::string human_bytes(std::optional<double> n) {
    if (!n || std::isnan(*n) || *n < 0) {
        return "?";
    }
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    double value = *n;
    std::size_t unit = 0;
    while (unit + 1 < std::size(units) && value >= 1024) {
        value /= 1024;
        ++unit;
    }
    // printf, not fmt: the table expects printf's rounding of exact halves (3.25 GB -> "3.2 GB").
    char text[64];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}

}  // namespace strandkeep::destination
