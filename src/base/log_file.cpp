#include "base/log_file.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/clock.h"

namespace strandkeep {
namespace log_file {
namespace {

#ifdef _WIN32
constexpr std::string_view LINE_BREAK = "\r\n";
#else
constexpr std::string_view LINE_BREAK = "\n";
#endif

// "2026-09-08 12:00:03,512"
std::string time_stamp(spdlog::log_clock::time_point when) {
    using namespace std::chrono;
    const auto since_epoch = when.time_since_epoch();
    const auto whole = duration_cast<seconds>(since_epoch);
    const auto millis = duration_cast<milliseconds>(since_epoch - whole).count();
    const std::tm local = clock::local_time(static_cast<double>(whole.count()));
    char date[32];
    const std::size_t length = std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    return fmt::format("{},{:03d}", std::string_view(date, length), millis);
}

// The level name padded to 7 characters; longer names stay whole.
std::string padded_level(spdlog::level::level_enum level) {
    return fmt::format("{:<7}", level_name(level));
}

// `text` with every "\n" turned into the system's line break, plus one at the end.
std::string with_line_breaks(std::string_view text) {
    std::string out;
    out.reserve(text.size() + LINE_BREAK.size());
    for (const char c : text) {
        if (c == '\n') {
            out += LINE_BREAK;
        } else {
            out += c;
        }
    }
    out += LINE_BREAK;
    return out;
}

constexpr std::string_view CUT_MARK = "\u2026";  // "…"

// The length of the UTF-8 sequence that `lead` starts; 1 for a byte that starts none, which is
// then kept as it is.
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return 4;
    }
    return 1;
}

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// How `sequence` (one character, or one stray byte) is written: as it is, or as an escape when
// a terminal or an editor could take it for a line break or a control sequence.
std::string shown(std::string_view sequence) {
    const auto first = static_cast<unsigned char>(sequence[0]);
    if (sequence.size() == 1) {
        switch (first) {
            case '\n':
                return "\\n";
            case '\r':
                return "\\r";
            case '\t':
                return "\\t";
            default:
                if (first < 0x20 || first == 0x7F) {
                    return fmt::format("\\x{:02x}", first);
                }
                return std::string(sequence);
        }
    }
    const auto second = static_cast<unsigned char>(sequence[1]);
    if (first == 0xC2 && second <= 0x9F) {
        return fmt::format("\\u{:04x}", second);  // C1 controls, NEL among them
    }
    if (first == 0xE2 && second == 0x80 &&
        (static_cast<unsigned char>(sequence[2]) == 0xA8 ||
         static_cast<unsigned char>(sequence[2]) == 0xA9)) {
        return fmt::format("\\u{:04x}", 0x2000 + (static_cast<unsigned char>(sequence[2]) & 0x3F));
    }
    return std::string(sequence);
}

// The next character of `text` at `at`: a whole UTF-8 sequence, or a single byte where the
// text is not valid UTF-8.
std::string_view next_sequence(std::string_view text, std::size_t at) {
    const std::size_t length = sequence_length(static_cast<unsigned char>(text[at]));
    if (length == 1 || at + length > text.size()) {
        return text.substr(at, 1);
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (!is_continuation(static_cast<unsigned char>(text[at + i]))) {
            return text.substr(at, 1);
        }
    }
    return text.substr(at, length);
}

// A trace written by logging::log_failure: its lines are the program's own, so they keep their
// line breaks; each line is still made safe on its own.
std::string trace_lines(std::string_view trace) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = trace.find('\n', start);
        out += one_line(trace.substr(start, end == std::string_view::npos ? end : end - start),
                        std::string::npos);
        if (end == std::string_view::npos) {
            return out;
        }
        out += '\n';
        start = end + 1;
    }
}

// The message of a log line, made safe, followed by "\n" and its trace if it has one.
std::string safe_payload(const spdlog::details::log_msg& msg) {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    if (msg.source.filename != TRACE_FOLLOWS || msg.source.line < 0 ||
        static_cast<std::size_t>(msg.source.line) >= payload.size()) {
        return one_line(payload);
    }
    const auto message_length = static_cast<std::size_t>(msg.source.line);
    return one_line(payload.substr(0, message_length)) + '\n' +
           trace_lines(payload.substr(message_length + 1));
}

}  // namespace

std::string one_line(std::string_view text, std::size_t cap) {
    std::string out;
    out.reserve(std::min(text.size(), cap) + CUT_MARK.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::string_view sequence = next_sequence(text, at);
        const std::string piece = shown(sequence);
        if (out.size() + piece.size() > cap) {
            out += CUT_MARK;
            break;
        }
        out += piece;
        at += sequence.size();
    }
    return out;
}

std::string level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARNING";
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::critical:
            return "CRITICAL";
        default:
            return "NOTSET";
    }
}

std::string file_line(const spdlog::details::log_msg& msg) {
    const std::string_view logger(msg.logger_name.data(), msg.logger_name.size());
    return with_line_breaks(fmt::format("{} {} {}: {}", time_stamp(msg.time),
                                        padded_level(msg.level), logger, safe_payload(msg)));
}

std::string console_line(const spdlog::details::log_msg& msg) {
    return fmt::format("{} {}\n", padded_level(msg.level), safe_payload(msg));
}

std::filesystem::path rotated_copy(const std::filesystem::path& path, int number) {
    std::filesystem::path copy = path;
    copy += ".";
    copy += std::to_string(number);
    return copy;
}

}  // namespace log_file

// ---- The file itself ----

bool RotatingLogSink::open_file() {
    if (file_.ok()) {
        return true;
    }
    // Appending, close-on-exec, and shared: other programs may read the file, and may rename
    // it while we hold it.
    std::error_code error;
    file_ = file_io::File::open_append(path_, error);
    return file_.ok();
}

void RotatingLogSink::close_file() {
    file_ = file_io::File();
}

// ---- Portable part ----

RotatingLogSink::RotatingLogSink(std::filesystem::path path, std::uintmax_t rotate_bytes)
    : path_(std::move(path)), rotate_bytes_(rotate_bytes) {
    std::lock_guard lock(mutex_);
    open_file();
}

RotatingLogSink::~RotatingLogSink() {
    std::lock_guard lock(mutex_);
    close_file();
}

bool RotatingLogSink::is_open() {
    std::lock_guard lock(mutex_);
    return file_.ok();
}

void RotatingLogSink::sink_it_(const spdlog::details::log_msg& msg) {
    // A log line must never disturb the program: whatever goes wrong here loses this line only.
    try {
        write_line(log_file::file_line(msg));
    } catch (...) {
    }
}

void RotatingLogSink::write_line(const std::string& line) {
    if (!open_file()) {
        return;
    }
    std::error_code error;
    const file_io::Info info = file_.info(error);
    if (error) {
        return;
    }
    const auto size = static_cast<std::uintmax_t>(info.size);
    // An empty file is never rotated: an oversized line would otherwise push a real copy out
    // of the rotation for nothing.
    if (size > 0 && size + line.size() >= rotate_bytes_) {
        if (!rotate()) {
            return;
        }
    }
    file_.write_all(line);
}

bool RotatingLogSink::rotate() {
    // The file is closed first: Windows cannot rename a file that is open without sharing
    // rights on every handle, and a new file must be started afterwards anyway.
    close_file();
    bool moved = true;
    const auto oldest = log_file::rotated_copy(path_, log_file::BACKUP_COUNT);
    if (file_io::exists(oldest)) {
        moved = !file_io::remove_file(oldest);
    }
    for (int number = log_file::BACKUP_COUNT - 1; moved && number >= 1; --number) {
        const auto from = log_file::rotated_copy(path_, number);
        if (file_io::exists(from)) {
            moved = !file_io::rename(from, log_file::rotated_copy(path_, number + 1));
        }
    }
    if (moved) {
        moved = !file_io::rename(path_, log_file::rotated_copy(path_, 1));
    }
    // Whether or not the copies moved, the (new or old) file is opened again for the next
    // line; a failed rotation only loses the line that asked for it.
    const bool reopened = open_file();
    return moved && reopened;
}

void ConsoleLogSink::sink_it_(const spdlog::details::log_msg& msg) {
    try {
        const std::string line = log_file::console_line(msg);
        std::fwrite(line.data(), 1, line.size(), stderr);
    } catch (...) {
    }
}

void ConsoleLogSink::flush_() {
    std::fflush(stderr);
}

}  // namespace strandkeep
