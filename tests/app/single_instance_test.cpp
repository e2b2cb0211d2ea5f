// Every acquire runs in a child process: the lock lives as long as the process that took it,
// and the test program itself must stay free of it.
#include "app/single_instance.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
    std::thread ender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        predecessor.end();
    });
    const int result = in_child([&] {
        setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        return verdict(single_instance::acquire_waiting(std::chrono::seconds(10),
                                                        std::chrono::milliseconds(50)));
    });
    ender.join();
    EXPECT_EQ(result, ADMITTED);
}

}  // namespace
}  // namespace strandkeep
