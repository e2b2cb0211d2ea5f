// The two places log lines go: the rotating log file next to the executable, and (in a
// development run) the standard error stream. Both are spdlog sinks that the program's entry
// installs behind every module's logger (see logging.h).
//
// File line:    "2026-09-08 12:00:03,512 INFO    config_manager: Settings saved."
// Console line: "INFO    Settings saved."
// Levels are named DEBUG, INFO, WARNING, ERROR, CRITICAL, padded to 7 characters (CRITICAL is
// written whole). A line with several text lines (a failure's trace) is written as one piece.
//
// Thread-safe: any thread may log through a sink at any time; each line is written whole under
// the sink's mutex, and rotation happens under the same mutex. Writing never throws: a line
// that cannot be written is lost and the next line tries again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include "base/file_io.h"

namespace strandkeep {

namespace log_file {

// Size at which the file is rotated before the next line: 2 MiB.
inline constexpr std::uintmax_t ROTATE_BYTES = 2097152;
// Rotated copies kept beside the file: ".1" (newest) to ".3" (oldest).
inline constexpr int BACKUP_COUNT = 3;

// "DEBUG", "INFO", "WARNING", "ERROR" or "CRITICAL".
std::string level_name(spdlog::level::level_enum level);

// One line of the log file, with the system's line break (CR LF on Windows) after every
// text line it holds.
std::string file_line(const spdlog::details::log_msg& msg);

// One line of the console log, ending in "\n".
std::string console_line(const spdlog::details::log_msg& msg);

// The path of a rotated copy: `path` followed by "." and the number.
std::filesystem::path rotated_copy(const std::filesystem::path& path, int number);

}  // namespace log_file

// The log file, opened for appending (close-on-exec, not inherited by child processes) and
// rotated before a line that would take it to `rotate_bytes` or beyond.
class RotatingLogSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit RotatingLogSink(std::filesystem::path path,
                             std::uintmax_t rotate_bytes = log_file::ROTATE_BYTES);
    ~RotatingLogSink() override;
    RotatingLogSink(const RotatingLogSink&) = delete;
    RotatingLogSink& operator=(const RotatingLogSink&) = delete;

    // Whether the file is open now (false when the folder is not writable; the sink keeps
    // trying at every line).
    bool is_open();

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    // REQUIRES: mutex_ held.
    bool open_file();
    void close_file();
    bool rotate();
    void write_line(const std::string& line);

    std::filesystem::path path_;
    std::uintmax_t rotate_bytes_;
    file_io::File file_;
};

// The console log: every line also goes to standard error in the short layout.
class ConsoleLogSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;
};

}  // namespace strandkeep
