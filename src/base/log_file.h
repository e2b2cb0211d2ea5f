// The two places log lines go: the rotating log file next to the executable, and (in a
// development run) the standard error stream. Both are spdlog sinks that the program's entry
// installs behind every module's logger (see logging.h).
//
// File line:    "2026-09-08 12:00:03,512 INFO    config_manager: Settings saved."
// Console line: "INFO    Settings saved."
// Levels are named DEBUG, INFO, WARNING, ERROR, CRITICAL, padded to 7 characters (CRITICAL is
// written whole). A line with several text lines (a failure's trace) is written as one piece.
//
// The message part of a line always stays on its line: it quotes text from outside the program
// (file names, manifest fields, error texts), and a line break in such a text would otherwise
// write a line that looks like the program's own. So control characters in the message are
// shown as escapes ("\n", "\r", "\t", "\x1b", "\u0085") and the message is cut at MESSAGE_CAP
// bytes with a "…" at the end. Only a failure's trace, marked by logging::log_failure, follows
// on lines of its own.
//
// Thread-safe: any thread may log through a sink at any time; each line is written whole under
// the sink's mutex, and rotation happens under the same mutex. Writing never throws: a line
// that cannot be written is lost and the next line tries again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include "base/file_io.h"

namespace strandkeep {

namespace log_file {

// Size at which the file is rotated before the next line: 2 MiB.
inline constexpr std::uintmax_t ROTATE_BYTES = 2097152;
// Rotated copies kept beside the file: ".1" (newest) to ".3" (oldest).
inline constexpr int BACKUP_COUNT = 3;

// The most bytes of one message (or of one failure's text in a trace) that reach the log.
inline constexpr std::size_t MESSAGE_CAP = 1000;

// The source location's file name that marks a message followed by a failure's trace; the
// location's line is the length of the message, after which a "\n" and the trace follow.
// Its address, not its text, is the mark, so no logged text can forge it.
inline constexpr char TRACE_FOLLOWS[] = "<trace follows>";

// `text` on one line: control characters (C0, DEL, C1, and the line and paragraph
// separators) replaced by escapes, and everything beyond `cap` bytes replaced by "…". The cut
// never splits a character. Text without control characters (backslashes included) is kept.
std::string one_line(std::string_view text, std::size_t cap = MESSAGE_CAP);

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
