// The destination guard: whether a job may write to its destination folder now, and the only
// place where a destination folder is ever created (`designate`, on the user's request).
// Also home of `human_bytes`, the free-space query and the volume id.
// Thread-safety: no state of its own. `verify`, `free_bytes` and `human_bytes` only read and
// may run on the GUI and worker threads at once; `designate` runs on the GUI thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace strandkeep::destination {

// Reserved names in a destination root.
inline constexpr const char* MARKER_NAME = "_strandkeep.json";
inline constexpr const char* PROBE_NAME = "_strandkeep_probe.tmp";
inline constexpr const char* ARCHIVE_DIRNAME = "_archive";

// What a destination check, write test or designation found.
enum class Code : std::uint8_t {
    ok,
    missing_path,
    not_a_dir,
    no_marker,
    bad_marker,  // reserved; never returned
    job_mismatch,
    volume_mismatch,
    not_writable,
};

// The code's word where it is logged or printed: "ok", "missing_path", ...
std::string_view code_text(Code code);

// The marker file's document. Members nobody knows must survive in order.
// `job_id`, `job_name` and `volume_id` are read as text: a missing member or null counts as
// missing, a string as itself, any other value (only in a hand-edited file) as its compact JSON.
using Marker = nlohmann::ordered_json;

// Outcome of a destination check, write test or designation.
struct Result {
    Code code = Code::ok;
    std::string message;  // what is wrong; empty when ok
    std::string how;      // how to fix it; empty when ok
    Marker marker = Marker::object();  // never absent; an empty object when none is involved

    bool ok() const { return code == Code::ok; }
    // "<Destination missing_path>"
    std::string text() const;

    static Result success(Marker marker = Marker::object());
    static Result failure(Code code, std::string message, std::string how,
                          Marker marker = Marker::object());
};

Result verify(const std::filesystem::path& root, const std::string& job_id);
// An empty root is refused with Code::missing_path (made absolute it would name the current folder).
Result designate(const std::filesystem::path& root, const std::string& job_id, const std::string& job_name);
Result write_test(const std::filesystem::path& root);

std::optional<Marker> read_marker(const std::filesystem::path& root);
// Throws std::filesystem::filesystem_error when the marker cannot be written.
Marker _write_marker(const std::filesystem::path& root, const std::string& job_id, const std::string& job_name);

std::filesystem::path marker_path(const std::filesystem::path& root);
std::filesystem::path archive_root(const std::filesystem::path& root);

// "posix:<device>" / "win:%08X", or empty when it cannot be read.
std::string volume_id(const std::filesystem::path& path);
// Free bytes of the volume holding `path`, or -1.
std::int64_t free_bytes(const std::filesystem::path& path);
// Sizes for people: "0 B", "1.5 KB", "?" for absent or negative values.
std::string human_bytes(std::optional<double> n);

// The platform's absolute, normalised form of a path ("." and ".." resolved).
std::filesystem::path make_absolute(const std::filesystem::path& path);

}  // namespace strandkeep::destination
