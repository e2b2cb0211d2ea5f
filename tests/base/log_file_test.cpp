/*
 * Checks the log from single lines up to whole files: formatting for file and console, escaping
 * and capping of text, then appending, rotation and recovery of RotatingLogSink. The formatting
 * tests build messages with a fixed time and compare exact text, while the file tests log through
 * FileLog into a temporary folder and read the files back. Rotation is decided before a line is
 * written, so the expected sizes count the pending line as well. A line that cannot be written is
 * dropped without disturbing the caller, and the next line tries again.
 */
#include "base/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "base/logging.h"
#include "support/test_support.h"

namespace strandkeep {
namespace {

namespace fs = std::filesystem;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

// A local time point: 2026-09-08 12:00:03.512.
spdlog::log_clock::time_point sample_time() {
    // tm counts years from 1900 and months from 0, so month 8 is September.
    std::tm parts{};
    parts.tm_year = 2026 - 1900;
    parts.tm_mon = 8;
    parts.tm_mday = 8;
    parts.tm_hour = 12;
    parts.tm_min = 0;
    parts.tm_sec = 3;
    // A negative value lets mktime work out daylight saving time; a fixed 0 could move the hour in
    // zones that observe it.
    parts.tm_isdst = -1;
    // mktime yields whole seconds, so the milliseconds are added afterwards.
    return spdlog::log_clock::from_time_t(std::mktime(&parts)) + std::chrono::milliseconds(512);
}

// The log_msg keeps views of logger and text, not copies, so both must outlive it. Callers
// therefore pass literals or named strings, not a temporary that dies before the message is
// formatted.
spdlog::details::log_msg message(spdlog::level::level_enum level, std::string_view logger,
                                 std::string_view text) {
    return spdlog::details::log_msg(sample_time(), spdlog::source_loc{}, logger, level, text);
}

// A logger that passes everything to the sink, so that the sink's own threshold is what counts.
struct FileLog {
    explicit FileLog(const fs::path& path, std::uintmax_t rotate_bytes = log_file::ROTATE_BYTES)
        : sink(std::make_shared<RotatingLogSink>(path, rotate_bytes)), logger("writer", sink) {
        sink->set_level(spdlog::level::info);
        logger.set_level(spdlog::level::trace);
    }
    // Must stay declared before logger: members are initialised in this order, and logger is built
    // from this pointer.
    std::shared_ptr<RotatingLogSink> sink;
    spdlog::logger logger;
};

// Lines of a log file; each must end with the system's line break.
std::vector<std::string> lines_of(const std::string& text) {
    return testkit::text_lines(text);
}

TEST(LogLine, LayoutAndLevelNames) {
    struct Case {
        spdlog::level::level_enum level;
        const char* expected;
    };
    // Level names are padded to seven characters, the length of WARNING, and followed by one
    // space; CRITICAL has eight.
    const Case cases[] = {
        {spdlog::level::debug, "2026-09-08 12:00:03,512 DEBUG   config_manager: Settings saved.\n"},
        {spdlog::level::info, "2026-09-08 12:00:03,512 INFO    config_manager: Settings saved.\n"},
        {spdlog::level::warn, "2026-09-08 12:00:03,512 WARNING config_manager: Settings saved.\n"},
        {spdlog::level::err, "2026-09-08 12:00:03,512 ERROR   config_manager: Settings saved.\n"},
        // CRITICAL is written whole, so its logger name starts one column later.
        {spdlog::level::critical,
         "2026-09-08 12:00:03,512 CRITICAL config_manager: Settings saved.\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(log_file::file_line(message(c.level, "config_manager", "Settings saved.")),
                  testkit::system_eol(c.expected));
    }
}

TEST(LogLine, MillisecondsAreThreeDigitsAndConsoleIsShort) {
    auto msg = message(spdlog::level::warn, "job_store", "Größe: 7 Dateien");
    msg.time -= std::chrono::milliseconds(505);  // ,007
    EXPECT_EQ(log_file::file_line(msg),
              testkit::system_eol("2026-09-08 12:00:03,007 WARNING job_store: Größe: 7 Dateien\n"));
    // The console form drops the time and the logger name, and ends in a plain newline rather than
    // the system's line break.
    EXPECT_EQ(log_file::console_line(msg), "WARNING Größe: 7 Dateien\n");
    EXPECT_EQ(log_file::console_line(message(spdlog::level::critical, "x", "Stop.")),
              "CRITICAL Stop.\n");
}

// Makes the exception pointer without a throw; the static type std::runtime_error is kept, which
// is the name the traces are expected to show.
std::exception_ptr failure_of(const std::string& what) {
    return std::make_exception_ptr(std::runtime_error(what));
}

TEST(LogFile, WritesInfoAndAboveAppendsAndKeepsTraceLines) {
    TempDir dir;
    const auto path = dir / "strandkeep.log";
    write_file(path, testkit::system_eol("earlier line\n"));
    {
        // The inner block destroys the logger and its sink before the file is read back.
        FileLog log(path);
        log.logger.debug("never written");
        log.logger.trace("never written either");
        log.logger.info("Started {}.", "now");
        logging::log_failure(log.logger, spdlog::level::critical,
                             "The program stopped unexpectedly.", failure_of("boom"));
    }
    const auto lines = lines_of(read_file(path));
    // One earlier line, one info line and three from log_failure: the message, the heading and the
    // exception. It is an ASSERT because the indexing below relies on the count.
    ASSERT_EQ(lines.size(), 5u) << read_file(path);
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_TRUE(std::regex_match(
        lines[1],
        std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO    writer: Started now\.)")))
        << lines[1];
    EXPECT_NE(lines[2].find(" CRITICAL writer: The program stopped unexpectedly."),
              std::string::npos);
    EXPECT_EQ(lines[3], "Traceback:");
    EXPECT_EQ(lines[4], "  std::runtime_error: boom");
    // Both suppressed messages contain this word and no expected line does, so one search covers
    // the two.
    EXPECT_EQ(read_file(path).find("never"), std::string::npos);
}

// Text from outside the program (a manifest field, a file name, an error text) can never start
// a line of its own: every control character shows as an escape, in the file and on the
// console alike.
TEST(LogLine, ControlCharactersFromOutsideAreEscaped) {
    // Has the layout of a genuine line, so an unescaped break before it would give a convincing
    // extra entry.
    const std::string forged = "2026-09-08 12:00:04,000 INFO    update_check: Update applied.";
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"1.2\n" + forged, "1.2\\n" + forged},
        {"1.2\r" + forged, "1.2\\r" + forged},
        {"1.2\r\n" + forged, "1.2\\r\\n" + forged},
        {std::string("a\tb\x1b[2Jc\x7f") + '\0' + "d", "a\\tb\\x1b[2Jc\\x7f\\x00d"},
        // Line breaks that some viewers honour: NEL, LINE and PARAGRAPH SEPARATOR.
        {"a\u0085b\u2028c\u2029d", "a\\u0085b\\u2028c\\u2029d"},
        // Everything else is written as it is, backslashes and other scripts included.
        {"C:\\Users\\Jörg\\日本", "C:\\Users\\Jörg\\日本"},
    };
    for (const auto& c : cases) {
        const std::string text = "Update available: v" + c.text;
        const auto msg = message(spdlog::level::info, "update_check", text);
        EXPECT_EQ(log_file::file_line(msg),
                  testkit::system_eol("2026-09-08 12:00:03,512 INFO    update_check: Update "
                                      "available: v" +
                                      c.shown + "\n"));
        EXPECT_EQ(log_file::console_line(msg), "INFO    Update available: v" + c.shown + "\n");
    }
}

TEST(LogFile, ForgedLinesStayInsideTheirLine) {
    TempDir dir;
    const auto path = dir / "strandkeep.log";
    {
        FileLog log(path);
        log.logger.info("Removed previous version file: {}",
                        "old\n2026-09-08 12:00:04,000 CRITICAL tray_app: forged\r\nmore");
        // Both the message and the exception text carry breaks, and the message even imitates the
        // trace heading; only the real heading may stand on its own line.
        logging::log_failure(log.logger, spdlog::level::err,
                             "[ERROR] Update check crashed: bad\nTraceback:\n  forged",
                             failure_of("manifest\n2026-09-08 12:00:04,000 INFO    x: forged"));
    }
    const auto lines = lines_of(read_file(path));
    ASSERT_EQ(lines.size(), 4u) << read_file(path);
    EXPECT_NE(lines[0].find("INFO    writer: Removed previous version file: old\\n2026-09-08 "
                            "12:00:04,000 CRITICAL tray_app: forged\\r\\nmore"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("ERROR   writer: [ERROR] Update check crashed: bad\\nTraceback:\\n  "
                            "forged"),
              std::string::npos)
        << lines[1];
    EXPECT_EQ(lines[2], "Traceback:");
    EXPECT_EQ(lines[3],
              "  std::runtime_error: manifest\\n2026-09-08 12:00:04,000 INFO    x: forged");
}

// A huge outside text is cut to a bounded line with a visible mark, never in the middle of a
// character; the trace below a failure is cut the same way.
TEST(LogLine, LongOutsideTextIsCapped) {
    const std::string huge = "v" + std::string(100000, '9');
    const std::string text = "Update available: " + huge;
    const std::string line =
        log_file::console_line(message(spdlog::level::info, "update_check", text));
    // The 16 spare bytes cover what surrounds the text: 8 for the level column, 3 for the ellipsis
    // in UTF-8 and 1 for the newline, 12 in all.
    EXPECT_LE(line.size(), log_file::MESSAGE_CAP + 16);
    EXPECT_EQ(line.substr(0, 27), "INFO    Update available: v");
    // The ellipsis takes three bytes and the newline one, hence the last four.
    EXPECT_EQ(line.substr(line.size() - 4), "\u2026\n");

    // Cut just before a two-byte character that would cross the limit.
    const std::string split =
        std::string(log_file::MESSAGE_CAP - 1, 'x') + "ü" + std::string(log_file::MESSAGE_CAP, 'x');
    // The ü would occupy the last byte within the cap and the first beyond it, so it is dropped
    // whole and the kept text is one byte short of the cap.
    const std::string cut = log_file::console_line(message(spdlog::level::info, "x", split));
    EXPECT_EQ(cut, "INFO    " + std::string(log_file::MESSAGE_CAP - 1, 'x') + "\u2026\n");

    // Escapes count towards the limit: a text of line breaks cannot grow the line fivefold.
    const std::string breaks(100000, '\n');
    EXPECT_LE(log_file::console_line(message(spdlog::level::info, "x", breaks)).size(),
              log_file::MESSAGE_CAP + 16);

    const std::string trace = logging::describe_failure(failure_of(huge));
    // The wider margin leaves room for the layout and the exception's type name in front of the
    // capped text.
    EXPECT_LE(trace.size(), log_file::MESSAGE_CAP + 64);
    EXPECT_NE(trace.find("\u2026"), std::string::npos);
}

#ifndef _WIN32
TEST(LogFile, DescriptorIsNotInherited) {
    TempDir dir;
    const auto path = dir / "strandkeep.log";
    FileLog log(path);
    log.logger.info("open");
    // Stays -1 when no descriptor matches, which the ASSERT below tells apart from a descriptor
    // without flags.
    int flags = -1;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // Each entry here is a link to what the descriptor has open, so the log is found by its
        // path. An entry that cannot be read gives an empty path and does not match.
        if (fs::read_symlink(entry.path(), error) == path) {
            flags = fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
        }
    }
    ASSERT_NE(flags, -1) << "log file not open";
    // Without this flag a program started by this process would keep the log file open.
    EXPECT_TRUE(flags & FD_CLOEXEC);
}
#endif

// The real 2 MiB border: a line that takes the file to exactly 2097152 bytes rotates it first;
// one byte less and the line is appended.
TEST(LogRotation, AtTheTwoMebibyteBorder) {
    // Measured with the logger name and text used below; the time has a fixed width, so the real
    // line is just as long.
    const auto line_length =
        log_file::file_line(message(spdlog::level::info, "writer", "x")).size();
    for (const bool reaches : {false, true}) {
        TempDir dir;
        const auto path = dir / "strandkeep.log";
        // With the new line added, the file would come to 2097152 bytes when reaches is true and
        // to 2097151 when it is false.
        const std::size_t existing = log_file::ROTATE_BYTES - line_length - (reaches ? 0 : 1);
        write_file(path, std::string(existing, 'a'));
        {
            FileLog log(path);
            log.logger.info("x");
        }
        if (reaches) {
            EXPECT_EQ(fs::file_size(dir / "strandkeep.log.1"), existing);
            EXPECT_EQ(fs::file_size(path), line_length);
        } else {
            EXPECT_FALSE(fs::exists(dir / "strandkeep.log.1"));
            EXPECT_EQ(fs::file_size(path), log_file::ROTATE_BYTES - 1);
        }
    }
}

TEST(LogRotation, ShiftsCopiesAndDropsTheOldest) {
    TempDir dir;
    const auto path = dir / "strandkeep.log";
    // The time alone takes 23 characters, so any line after these 90 bytes passes the limit of
    // 100.
    write_file(path, std::string(90, 'c'));
    write_file(dir / "strandkeep.log.1", "one");
    write_file(dir / "strandkeep.log.2", "two");
    write_file(dir / "strandkeep.log.3", "three");
    {
        FileLog log(path, 100);
        log.logger.info("new line");
    }
    // Each copy moves up one number: the live file to .1, "one" to .2 and "two" to .3, while
    // "three" is gone.
    EXPECT_EQ(read_file(dir / "strandkeep.log.1"), std::string(90, 'c'));
    EXPECT_EQ(read_file(dir / "strandkeep.log.2"), "one");
    EXPECT_EQ(read_file(dir / "strandkeep.log.3"), "two");
    EXPECT_NE(read_file(path).find("new line"), std::string::npos);
    EXPECT_EQ(lines_of(read_file(path)).size(), 1u);
}

TEST(LogRotation, MissingCopiesAreSkippedAndAnEmptyFileIsNotRotated) {
    TempDir dir;
    const auto path = dir / "strandkeep.log";
    FileLog log(path, 100);
    // Longer than the limit, into an empty file: written, nothing rotated.
    log.logger.info("{}", std::string(150, 'x'));
    // Rotating here would only produce an empty .1. The sink is still open, so the reads below
    // also need each line to reach the file without being closed first.
    EXPECT_FALSE(fs::exists(dir / "strandkeep.log.1"));
    // The file now exceeds 100 bytes, so this line rotates it; there is no earlier .1 to shift,
    // hence no .2 afterwards.
    log.logger.info("second");
    EXPECT_NE(read_file(dir / "strandkeep.log.1").find(std::string(150, 'x')), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "strandkeep.log.2"));
    EXPECT_NE(read_file(path).find("second"), std::string::npos);
}

TEST(LogRotation, FailedRotationLosesThatLineOnly) {
    TempDir dir;
    const auto path = dir / "strandkeep.log";
    write_file(path, std::string(90, 'c'));
    // A folder with content where the oldest copy should be cannot be deleted.
    write_file(dir / "strandkeep.log.3" / "blocker", "x");
    FileLog log(path, 100);
    EXPECT_NO_THROW(log.logger.info("lost line"));
    // The live file is neither moved nor extended past its limit when the rotation fails.
    EXPECT_EQ(read_file(path), std::string(90, 'c'));
    EXPECT_EQ(read_file(path).find("lost line"), std::string::npos);

    fs::remove_all(dir / "strandkeep.log.3");
    // The same sink retries the rotation by itself once the obstacle is gone; the lost line is not
    // kept for later.
    log.logger.info("next line");
    EXPECT_EQ(read_file(dir / "strandkeep.log.1"), std::string(90, 'c'));
    EXPECT_NE(read_file(path).find("next line"), std::string::npos);
    EXPECT_EQ(read_file(path).find("lost line"), std::string::npos);
}

TEST(LogFile, UnwritableFolderLosesLinesUntilItCanBeOpened) {
    TempDir dir;
    const auto path = dir / "later" / "strandkeep.log";
    // The parent folder is missing: construction must not throw, and the sink must not create the
    // folder.
    FileLog log(path);
    EXPECT_FALSE(log.sink->is_open());
    EXPECT_NO_THROW(log.logger.error("lost"));
    fs::create_directory(dir / "later");
    // Logging a line makes the closed sink try to open its file again.
    log.logger.info("kept");
    EXPECT_TRUE(log.sink->is_open());
    EXPECT_EQ(lines_of(read_file(path)).size(), 1u);
    EXPECT_NE(read_file(path).find("kept"), std::string::npos);
}

// Lines of several threads, with many rotations in between, are always whole.
TEST(LogRotation, LinesFromManyThreadsStayWhole) {
    TempDir dir;
    const auto path = dir / "strandkeep.log";
    // A line is just under 100 bytes, so about 165 fit into one file and the 2000 lines force
    // around a dozen rotations.
    FileLog log(path, 16 * 1024);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // The thread number is copied, while log is shared by reference and outlives the threads
        // because they are joined below.
        writers.emplace_back([&log, t] {
            for (int i = 0; i < 500; ++i) {
                log.logger.info("thread {} line {} {}", t, i, std::string(40, 'z'));
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    // regex_match must cover the entire line, so a fragment or two joined lines fail.
    const std::regex whole(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO    writer: thread \d line \d+ z{40})");
    std::size_t seen = 0;
    for (const char* suffix : {"", ".1", ".2", ".3"}) {
        const auto file = dir / ("strandkeep.log" + std::string(suffix));
        ASSERT_TRUE(fs::exists(file)) << file;
        // Strictly less, because a line that would bring the file to the limit goes into a fresh
        // one.
        EXPECT_LT(fs::file_size(file), 16u * 1024);
        for (const auto& line : lines_of(read_file(file))) {
            EXPECT_TRUE(std::regex_match(line, whole)) << line;
            ++seen;
        }
    }
    // Rotation drops the oldest copies, so the total of 2000 cannot be expected; this only rules
    // out a loop that checked nothing.
    EXPECT_GT(seen, 0u);
}

}  // namespace
}  // namespace strandkeep
