// Every acquire runs in a child process: the lock lives as long as the process that took it,
// and the test program itself must stay free of it. On Linux the children are forks of the test;
// on Windows they are runs of single_instance_probe.exe, which sits beside the test program.
#include "app/single_instance.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace strandkeep {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

constexpr int REFUSED = 10;
constexpr int ADMITTED = 11;

#ifndef _WIN32

int verdict(bool may_run) { return may_run ? ADMITTED : REFUSED; }

void set_env(const char* name, const std::optional<std::string>& value) {
    if (value) {
        setenv(name, value->c_str(), 1);
    } else {
        unsetenv(name);
    }
}

// The exit status of `body` run in a child process (-1 when it did not end normally).
int in_child(const std::function<int()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        _exit(body());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

int acquire_with_cache(const fs::path& cache) {
    return in_child([&] {
        setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        return verdict(single_instance::acquire());
    });
}

// A first copy: a child that takes the lock and keeps it until it is killed.
class Holder {
public:
    explicit Holder(const fs::path& cache) {
        int ready[2];
        if (pipe(ready) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            setenv("XDG_CACHE_HOME", cache.c_str(), 1);
            const char answer = single_instance::acquire() ? 'y' : 'n';
            (void)!write(ready[1], &answer, 1);
            for (;;) {
                pause();
            }
        }
        close(ready[1]);
        char answer = 0;
        held_ = read(ready[0], &answer, 1) == 1 && answer == 'y';
        close(ready[0]);
    }
    ~Holder() { end(); }

    bool held() const { return held_; }

    // Ends the holder the hard way, as a crash would.
    void end() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

TEST(SingleInstance, SecondCopyIsRefusedUntilTheFirstEnds) {
    TempDir dir;
    const auto cache = dir / "cache";
    Holder first(cache);
    ASSERT_TRUE(first.held());
    EXPECT_EQ(acquire_with_cache(cache), REFUSED);

    first.end();
    // The lock file stays, empty, and blocks nothing.
    EXPECT_TRUE(fs::exists(cache / "QuorvexStrandkeep.lock"));
    EXPECT_EQ(fs::file_size(cache / "QuorvexStrandkeep.lock"), 0u);
    EXPECT_EQ(acquire_with_cache(cache), ADMITTED);
}

TEST(SingleInstance, CacheFolderFromTheEnvironment) {
    TempDir dir;
    struct Case {
        const char* label;
        std::optional<std::string> xdg;
        fs::path expected_lock;
    };
    const Case cases[] = {
        {"set, missing parents are created", (dir / "a/b/cache").string(),
         dir / "a/b/cache/QuorvexStrandkeep.lock"},
        {"empty counts as unset", std::string(), dir / "home/.cache/QuorvexStrandkeep.lock"},
        {"unset", std::nullopt, dir / "home2/.cache/QuorvexStrandkeep.lock"},
    };
    for (const auto& c : cases) {
        const fs::path home = c.expected_lock.parent_path().parent_path();
        const int result = in_child([&] {
            set_env("XDG_CACHE_HOME", c.xdg);
            setenv("HOME", home.c_str(), 1);
            return verdict(single_instance::acquire());
        });
        EXPECT_EQ(result, ADMITTED) << c.label;
        EXPECT_TRUE(fs::exists(c.expected_lock)) << c.label;
    }
}

// A lock that cannot be set up because of a system error counts as another running copy.
TEST(SingleInstance, SystemErrorsCountAsAnotherCopy) {
    TempDir dir;
    testkit::write_file(dir / "plain-file", "x");
    fs::create_directories(dir / "lock-is-a-folder/QuorvexStrandkeep.lock");
    EXPECT_EQ(acquire_with_cache(dir / "plain-file/cache"), REFUSED);
    EXPECT_EQ(acquire_with_cache(dir / "lock-is-a-folder"), REFUSED);

    if (testkit::can_drop_root()) {
        fs::create_directory(dir / "read-only");
        fs::permissions(dir / "read-only", fs::perms::owner_all | fs::perms::group_read |
                                                fs::perms::group_exec | fs::perms::others_read |
                                                fs::perms::others_exec);
        const auto cache = dir / "read-only/cache";
        const int result = testkit::run_as_nobody([&] {
            setenv("XDG_CACHE_HOME", cache.c_str(), 1);
            return verdict(single_instance::acquire());
        });
        EXPECT_EQ(result, REFUSED);
    }
}

TEST(SingleInstance, WaitingGetsTheLockOnceThePredecessorEnds) {
    TempDir dir;
    const auto cache = dir / "cache";
    {
        Holder predecessor(cache);
        ASSERT_TRUE(predecessor.held());
        // Still held at the end of a short wait: refused.
        EXPECT_EQ(in_child([&] {
                      setenv("XDG_CACHE_HOME", cache.c_str(), 1);
                      return verdict(single_instance::acquire_waiting(
                          std::chrono::milliseconds(300), std::chrono::milliseconds(50)));
                  }),
                  REFUSED);
    }
    Holder predecessor(cache);
    ASSERT_TRUE(predecessor.held());
    // The successor tells when it has found the lock held; only then does the predecessor end,
    // so the lock is freed while the successor waits, whatever the machine's speed.
    int refused[2];
    ASSERT_EQ(pipe(refused), 0);
    const pid_t successor = fork();
    if (successor == 0) {
        close(refused[0]);
        setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        if (single_instance::acquire()) {
            _exit(ADMITTED + 100);  // the lock was free: nothing to wait for
        }
        (void)!write(refused[1], "r", 1);
        _exit(verdict(single_instance::acquire_waiting(std::chrono::seconds(30),
                                                        std::chrono::milliseconds(50))));
    }
    close(refused[1]);
    char told = 0;
    const bool was_refused = read(refused[0], &told, 1) == 1;
    close(refused[0]);
    predecessor.end();
    int status = 0;
    ASSERT_EQ(waitpid(successor, &status, 0), successor);
    EXPECT_TRUE(was_refused);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), ADMITTED);
}

#else  // _WIN32

// The mutex as every copy of the program names it.
constexpr const wchar_t* MUTEX_NAME = L"Local\\QuorvexStrandkeep";

std::wstring probe_path() {
    wchar_t own[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(nullptr, own, MAX_PATH * 4);
    return (fs::path(std::wstring(own, length)).parent_path() / "single_instance_probe.exe")
        .wstring();
}

// One run of the probe: another process, as a second copy of the program would be.
class Probe {
public:
    // `arguments` follow the probe's name on its command line. With `with_output`, the probe's
    // standard output comes back through a pipe (see first_line).
    explicit Probe(const std::wstring& arguments, bool with_output = false) {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE write_end = nullptr;
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        if (with_output) {
            if (!CreatePipe(&output_, &write_end, &inherit, 0)) {
                ADD_FAILURE() << "CreatePipe failed: " << GetLastError();
                return;
            }
            SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
            startup.dwFlags = STARTF_USESTDHANDLES;
            startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
            startup.hStdOutput = write_end;
            startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        }
        std::wstring command_line = L"\"" + probe_path() + L"\" " + arguments;
        PROCESS_INFORMATION info{};
        if (CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, with_output, 0,
                           nullptr, nullptr, &startup, &info)) {
            CloseHandle(info.hThread);
            process_ = info.hProcess;
        } else {
            ADD_FAILURE() << "Could not start the probe (error " << GetLastError() << ")";
        }
        if (write_end != nullptr) {
            // Only the probe writes now: its end of the pipe brings end-of-file when it ends.
            CloseHandle(write_end);
        }
    }
    ~Probe() {
        end();
        if (output_ != nullptr) {
            CloseHandle(output_);
        }
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    // The first line the probe writes, without its line break ("" when it writes none).
    std::string first_line() {
        std::string line;
        char c = 0;
        DWORD got = 0;
        while (output_ != nullptr && ReadFile(output_, &c, 1, &got, nullptr) && got == 1 &&
               c != '\n') {
            if (c != '\r') {
                line += c;
            }
        }
        return line;
    }

    // The probe's exit status once it ends by itself (-1 when it runs on past `limit`).
    int exit_status(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        DWORD status = 0;
        if (process_ == nullptr ||
            WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0 ||
            !GetExitCodeProcess(process_, &status)) {
            return -1;
        }
        return static_cast<int>(status);
    }

    // Ends the probe the hard way, as a crash would, and waits until it is gone.
    void end() {
        if (process_ != nullptr) {
            TerminateProcess(process_, 1);
            WaitForSingleObject(process_, INFINITE);
            CloseHandle(process_);
            process_ = nullptr;
        }
    }

private:
    HANDLE process_ = nullptr;
    HANDLE output_ = nullptr;
};

int acquire_in_probe() { return Probe(L"acquire").exit_status(); }

// Whether an object of that name exists in this session (a mutex, or anything else).
bool mutex_exists() {
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, MUTEX_NAME);
    if (mutex == nullptr) {
        return false;
    }
    CloseHandle(mutex);
    return true;
}

TEST(SingleInstance, SecondCopyIsRefusedUntilTheFirstEnds) {
    ASSERT_FALSE(mutex_exists()) << "another copy of the program runs in this session";
    Probe first(L"hold", true);
    ASSERT_EQ(first.first_line(), "held");
    EXPECT_TRUE(mutex_exists()) << "the first copy holds no mutex named Local\\QuorvexStrandkeep";
    EXPECT_EQ(acquire_in_probe(), REFUSED);
    Probe second(L"hold", true);
    EXPECT_EQ(second.first_line(), "refused");
    second.end();
    // The refused copy closed its handle; the first copy still holds the lock.
    EXPECT_EQ(acquire_in_probe(), REFUSED);

    first.end();
    // The mutex ends with the process that held it.
    EXPECT_FALSE(mutex_exists());
    EXPECT_EQ(acquire_in_probe(), ADMITTED);
}

TEST(SingleInstance, WaitingGetsTheLockOnceThePredecessorEnds) {
    {
        Probe predecessor(L"hold", true);
        ASSERT_EQ(predecessor.first_line(), "held");
        // Still held at the end of a short wait: refused.
        EXPECT_EQ(Probe(L"wait 300 50").exit_status(), REFUSED);
    }
    Probe predecessor(L"hold", true);
    ASSERT_EQ(predecessor.first_line(), "held");
    // The predecessor ends only once the successor has found the lock held: it is freed while
    // the successor waits, whatever the machine's speed.
    Probe successor(L"successor 30000 50", true);
    ASSERT_EQ(successor.first_line(), "refused");
    predecessor.end();
    EXPECT_EQ(successor.exit_status(), ADMITTED);
}

// A name in use by another kind of object: the mutex cannot be created, and the program runs
// without the lock rather than not at all.
TEST(SingleInstance, NoMutexMeansNoLock) {
    HANDLE squatter = CreateEventW(nullptr, TRUE, FALSE, MUTEX_NAME);
    ASSERT_NE(squatter, nullptr) << "CreateEventW failed: " << GetLastError();
    Probe first(L"hold", true);
    EXPECT_EQ(first.first_line(), "held");
    EXPECT_EQ(acquire_in_probe(), ADMITTED);
    CloseHandle(squatter);
}
#endif  // _WIN32

}  // namespace
}  // namespace strandkeep
