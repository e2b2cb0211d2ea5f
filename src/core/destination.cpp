#include "core/destination.h"

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

#include <spdlog/fmt/fmt.h>

#include "base/clock.h"
#include "base/file_io.h"
#include "base/json_file.h"
#include "base/logging.h"
#include "base/path_text.h"
#include "update/version.h"

namespace strandkeep::destination {
namespace {

namespace fs = std::filesystem;

constexpr const char* README_TEXT =
    "This folder is a Quorvex Strandkeep destination. Do not delete this file - the program "
    "refuses to write here without it, which is what stops it from filling up the wrong disk.";

constexpr const char* MSG_NOT_WRITABLE = "The program cannot write to this folder.";

// Far above any marker or probe this program writes; a larger file there is not ours.
constexpr std::size_t READ_LIMIT = 1024 * 1024;

spdlog::logger& logger() {
    static const auto logger = logging::get("destination");
    return *logger;
}

// The system's description of a failure, as shown to the user inside "(...)".
// Windows messages end with a line break, which would split the how-line.
std::string error_text(const std::error_code& error) {
    std::string text = file_io::error_text(error);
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

// A marker or probe is only ever read from a regular file: a pipe there would block the reader
// and a device would feed it without end. A link to a regular file may still be read.
constexpr file_io::OpenOptions REGULAR_FILE_ONLY{.follow_link = true, .regular_only = true};

// Creates the probe afresh (a leftover is removed, a link there is removed rather than written
// through), writes the payload and forces it to the device.
std::error_code write_probe(const fs::path& probe, const std::string& payload) {
    std::error_code error;
    file_io::File file = file_io::File::create_exclusive(probe, error, true, 0666);
    if (!file.ok()) {
        return error;
    }
    error = file.write_all(payload);
    if (!error) {
        error = file.flush();
    }
    const std::error_code closed = file.close();
    return error ? error : closed;
}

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
    const file_io::Info status = file_io::target_status(absolute, error);
    if (error) {
        // Never create it: a missing folder usually means the disk is unplugged, and creating
        // the path would put the backup on whatever disk answers to it now.
        return Result::failure(Code::missing_path, "The backup disk is not connected.",
                               "Plug in the backup disk (or connect the network folder) so that " +
                                   path_text_of(absolute) + " is available again, then run the backup.");
    }
    if (status.kind != file_io::Kind::folder) {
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
    // Whatever cannot be read (a folder, pipe or device at the marker's name, a failing disk, a
    // file far larger than any marker) counts as no marker.
    std::error_code error;
    const std::optional<std::string> text =
        file_io::read_whole_file(marker_path(root), READ_LIMIT, error, REGULAR_FILE_ONLY);
    if (!text) {
        return std::nullopt;
    }
    // The JSON parser would skip a byte-order mark; the marker format has none.
    if (text->rfind("\xEF\xBB\xBF", 0) == 0) {
        return std::nullopt;
    }
    // The parser rejects ill-formed UTF-8 inside strings; outside them any such byte is a syntax error.
    Marker marker = Marker::parse(*text, nullptr, false);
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
    std::optional<std::string> read_back;
    std::error_code error = write_probe(probe, payload);
    if (!error) {
        read_back = file_io::read_whole_file(probe, READ_LIMIT, error,
                                             {.follow_link = false, .regular_only = true});
    }
    if (error) {
        result = Result::failure(Code::not_writable, MSG_NOT_WRITABLE,
                                 "Check that the disk is not read-only and that you have permission. (" +
                                     error_text(error) + ")");
    } else if (read_back != payload) {
        result = Result::failure(Code::not_writable, "The test file did not read back correctly.",
                                 "The disk may be failing. Try another disk.");
    }

    // A probe that was never created is no error.
    const std::error_code remove_error = file_io::remove_file(probe);
    if (remove_error && file_io::exists(probe)) {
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

    if (const std::error_code error = file_io::create_folders(absolute)) {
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
    const std::optional<std::uint64_t> serial = file_io::volume_serial(path);
    if (!serial) {
        logger().debug("Could not read the volume id for {}", path_text_of(path));
        return {};
    }
#ifdef _WIN32
    return fmt::format("win:{:08X}", *serial);
#else
    return fmt::format("posix:{}", *serial);
#endif
}

std::int64_t free_bytes(const fs::path& path) {
    std::error_code error;
    const std::optional<std::int64_t> free = file_io::free_space(path, error);
    if (!free) {
        logger().debug("Could not read free space for {}: {}", path_text_of(path), error_text(error));
        return -1;
    }
    return *free;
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
