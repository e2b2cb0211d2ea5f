/*
 * Fixtures for tests whose effects on the process or disk last as long as an object lives: a
 * settable clock, a scratch folder and a log recorder each set themselves up in the constructor
 * and undo it in the destructor. The clock and the recorder hook into process-wide state, so they
 * affect code that never sees the object. Free functions cover byte-exact file access, system line
 * breaks, platform checks and running code in a forked child with another user's rights. Platform
 * differences are settled at compile time, with a fixed answer where a feature does not apply.
 */
#include "support/test_support.h"

#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "base/clock.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace strandkeep::testkit {

// The time is shared with the source function, which may be asked from another thread.
FixedClock::FixedClock(double at) : now_(std::make_shared<std::atomic<double>>(at)) {
    // The lambda holds its own shared_ptr, so a call still running in another thread keeps the
    // value alive after this object is gone.
    clock::set_source_for_tests([now = now_] { return now->load(); });
}

FixedClock::~FixedClock() { clock::set_source_for_tests({}); }

void FixedClock::set(double at) { now_->store(at); }

// Load and store are two separate atomic steps, so only one thread should move the time; others
// may read it meanwhile.
void FixedClock::advance(double seconds) { now_->store(now_->load() + seconds); }

TempDir::TempDir() {
    std::random_device seed;
    std::mt19937_64 random(seed());
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
        auto candidate = base / ("strandkeep-test-" + std::to_string(random() % 1000000000));
        // False means the folder already exists, perhaps from a parallel run, so another number is
        // drawn; other errors throw.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            break;
        }
    }
#ifndef _WIN32
    // Tests that drop to "nobody" must be able to reach their own folders.
    std::filesystem::permissions(path_, std::filesystem::perms::all);
#endif
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Make read-only leftovers removable again before deleting the tree.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // is_directory follows links, so without the second check a link to a folder would change
        // permissions outside this tree. The change comes before the iterator advances, which is
        // when it enters the folder.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
#ifdef _WIN32
    // Through the long-path prefix, so that trees deeper than 260 characters go too.
    std::filesystem::remove_all(std::filesystem::path(L"\\\\?\\" + std::filesystem::absolute(path_).wstring()), ignored);
#endif
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    // A bare file name has an empty parent, which cannot be created.
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string system_eol(const std::string& text) {
#ifdef _WIN32
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        // A "\r" already present is not recognised: "a\r\n" becomes "a\r\r\n".
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
#else
    return text;
#endif
}

std::vector<std::string> text_lines(const std::string& content) {
    static const std::string eol = system_eol("\n");
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < content.size()) {
        const std::size_t end = content.find('\n', start);
        // For "a\nb" the first pass takes 1 - 0 + 1 = 2 characters, "a\n", and the second takes
        // the unterminated "b". Empty content yields no lines.
        std::string line = content.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
        start = end == std::string::npos ? content.size() : end + 1;
        // EXPECT does not stop the test, so a line with a wrong ending is still returned, with its
        // ending left on.
        EXPECT_TRUE(line.size() >= eol.size() && line.compare(line.size() - eol.size(), eol.size(), eol) == 0)
            << "line without the system's line break: " << line;
        if (line.size() >= eol.size() && line.compare(line.size() - eol.size(), eol.size(), eol) == 0) {
            line.resize(line.size() - eol.size());
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

bool can_drop_root() {
#ifdef _WIN32
    return false;
#else
    return geteuid() == 0 && getpwnam("nobody") != nullptr;
#endif
}

bool running_under_wine() {
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

int run_as_nobody(const std::function<int()>& body) {
#ifdef _WIN32
    (void)body;
    return -1;
#else
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) {
        return -1;
    }
    const pid_t child = fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        // Groups and gid go first, because after setuid the process no longer has the right to
        // change them.
        if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) {
            _exit(126);
        }
        // _exit skips the exit handlers and buffered output inherited from the parent. Only the
        // low 8 bits arrive, so 256 reads as 0, and gtest failures recorded in the child stay
        // there: report through the return value.
        _exit(body());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
#endif
}

std::filesystem::path bin_dir() { return STRANDKEEP_BIN_DIR; }
std::filesystem::path source_dir() { return STRANDKEEP_SOURCE_DIR; }

}  // namespace strandkeep::testkit

#include <algorithm>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "base/logging.h"

namespace strandkeep::testkit {

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
    std::vector<std::string> captured;

    // base_sink calls this with mutex_ already held; locking it here again would deadlock.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // Indexed by spdlog's level number, with trace and debug sharing a name: warn is 3, giving
        // "WARNING".
        static const char* names[] = {"DEBUG", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", ""};
        captured.push_back(std::string(names[msg.level]) + " " +
                           std::string(msg.logger_name.begin(), msg.logger_name.end()) + ": " +
                           std::string(msg.payload.begin(), msg.payload.end()));
    }
    void flush_() override {}

    std::vector<std::string> snapshot() {
        // The same mutex guards writing, so the copy is consistent while other threads log.
        std::lock_guard lock(mutex_);
        return captured;
    }
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { logging::add_sink(sink_); }

LogCapture::~LogCapture() { logging::remove_sink(sink_); }

std::vector<std::string> LogCapture::lines() const { return sink_->snapshot(); }

bool LogCapture::contains(const std::string& text) const {
    // The search covers the whole formatted line, so level and logger name can be matched too.
    const auto all = lines();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

}  // namespace strandkeep::testkit
