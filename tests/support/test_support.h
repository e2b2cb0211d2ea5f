// Helpers shared by the tests: a temporary folder per test, small file fixtures, and running a
// piece of code as an unprivileged user (permission bits mean nothing to root).
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace strandkeep::testkit {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

// Writes `bytes` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, const std::string& bytes);
// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);

// `text` with the system's line breaks, as text files of the program are written: every "\n"
// becomes "\r\n" on Windows; unchanged elsewhere.
std::string system_eol(const std::string& text);

// The lines of a text file's content. Each line must end with the system's line break (checked
// by the caller's test); the break itself is not part of the line.
std::vector<std::string> text_lines(const std::string& content);

// Runs `body` in a child process as user "nobody" and returns its exit status
// (the body's return value), or -1 when the child could not be started or crashed.
int run_as_nobody(const std::function<int()>& body);

// Whether this process can change to another user (it runs as root).
bool can_drop_root();

// Whether this Windows program runs under Wine (whose ntdll has wine_get_version).
bool running_under_wine();
// Why a test of a stop within a copy cannot run under Wine.
inline constexpr const char* WINE_COPY_PROGRESS =
    "Wine's CopyFileExW never calls its progress routine, so a stop cannot reach a copy under way "
    "there; Windows calls it after each chunk";

// Sets what clock::now answers while it lives, and puts the real clock back when it ends, so a
// failing test cannot leave its time to the tests after it.
class FixedClock {
public:
    explicit FixedClock(double at);
    ~FixedClock();
    FixedClock(const FixedClock&) = delete;
    FixedClock& operator=(const FixedClock&) = delete;

    void set(double at);
    void advance(double seconds);

private:
    std::shared_ptr<std::atomic<double>> now_;
};

// Folder of the built programs (strandkeep, strandkeep-run) and the source tree.
std::filesystem::path bin_dir();
std::filesystem::path source_dir();

}  // namespace strandkeep::testkit

#include <memory>
#include <vector>

namespace strandkeep::testkit {

// Captures every log line written while it lives, as "LEVEL module: message"
// (LEVEL is DEBUG, INFO, WARNING, ERROR or CRITICAL).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    // Whether some line contains `text`.
    bool contains(const std::string& text) const;

private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace strandkeep::testkit
