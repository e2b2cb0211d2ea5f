// Whole backup runs where the destination holds a link below its root, or a source file turns
// into a pipe after the scan: nothing may be written through the link, nothing may hang.
#include "core/backup_engine.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/destination.h"
#include "support/test_support.h"

using namespace strandkeep;
using namespace strandkeep::backup_engine;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testkit::TempDir;

namespace {

using Tree = std::map<std::string, std::string>;  // relative path ("/") -> content, "/" for a folder

constexpr const char* JOB_ID = "job-0123456789ab";
constexpr const char* DAY = "2024-05-01";
constexpr const char* LINK_TEXT = "inside the backup folder is a link; nothing is written through it";

void write_tree(const fs::path& root, const Tree& tree) {
    for (const auto& [rel, content] : tree) {
        testkit::write_file(root / rel, content);
    }
}

// Every entry below root without following links: files with their content, folders as "/",
// links as "-> target"; the marker left out.
Tree read_all(const fs::path& root) {
    Tree tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(root).generic_string();
        if (it->is_symlink()) {
            tree[rel] = "-> " + fs::read_symlink(it->path()).generic_string();
        } else if (it->is_directory()) {
            tree[rel] = "/";
        } else if (it->path().filename() != destination::MARKER_NAME) {
            tree[rel] = testkit::read_file(it->path());
        }
    }
    return tree;
}

bool make_folder_link(const fs::path& target, const fs::path& link) {
    std::error_code unsupported;
    fs::create_directory_symlink(target, link, unsupported);
    return !unsupported;
}

// A job with one source "docs", a designated destination and a folder outside both that the
// links lead to.
class LinkInDestination : public ::testing::Test {
protected:
    void SetUp() override {
        src = tmp / "src";
        dst = tmp / "dst";
        outside = tmp / "outside";
        fs::create_directories(src);
        ASSERT_TRUE(destination::designate(dst, JOB_ID, "Test").ok());
        write_tree(outside, OUTSIDE);
        job.id = JOB_ID;
        job.name = "Test";
        job.destination = dst.string();
        job.sources = {{src.string(), "docs"}};
    }

    Stats backup(const ProgressFn& progress = {}) {
        auto [stats, check] = run(job, progress, {}, DAY);
        EXPECT_TRUE(check.ok()) << check.message;
        return stats;
    }

    // Files named as those of the source, so that a write through a link would replace them.
    const Tree OUTSIDE{{"a.txt", "outside a"}, {"b.txt", "outside b"}, {"2.txt", "outside 2"}};
    TempDir tmp;
    fs::path src, dst, outside;
    Job job;
};

TEST_F(LinkInDestination, NothingIsWrittenOrArchivedThroughALinkBelowTheRoot) {
    const struct {
        const char* link_at;   // below the destination root
        bool after_first_run;  // made after a first run, then a.txt is changed (or sub/b.txt deleted)
        Tree latest;           // the latest copy afterwards (links left out)
        int failed;
        bool vanished = false;  // sub/b.txt is deleted from the source instead
    } cases[] = {
        // A new alias through a link: every file of it fails.
        {"docs", false, {}, 2},
        {"docs/sub", false, {{"docs/a.txt", "old a"}}, 1},
        // An update whose previous version would be archived through a link: neither the move
        // nor the copy happens, and the previous version stays in the latest copy.
        {"_archive", true, {{"docs/a.txt", "old a"}, {"docs/sub/b.txt", "b"}}, 1},
        {"_archive/2024-05-01", true, {{"docs/a.txt", "old a"}, {"docs/sub/b.txt", "b"}}, 1},
        {"_archive/2024-05-01/docs", true, {{"docs/a.txt", "old a"}, {"docs/sub/b.txt", "b"}}, 1},
        // A vanished file is not archived through a link either: it stays where it is.
        {"_archive/2024-05-01", true, {{"docs/a.txt", "old a"}, {"docs/sub/b.txt", "b"}}, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link_at);
        fs::remove_all(src);
        fs::remove_all(dst);
        fs::remove_all(outside);
        write_tree(outside, OUTSIDE);
        ASSERT_TRUE(destination::designate(dst, JOB_ID, "Test").ok());
        write_tree(src, {{"a.txt", "old a"}, {"sub/b.txt", "b"}});
        if (c.after_first_run) {
            ASSERT_EQ(backup().new_, 2);
            if (c.vanished) {
                fs::remove(src / "sub/b.txt");
            } else {
                testkit::write_file(src / "a.txt", "new a, longer");
            }
        }
        const fs::path link = dst / c.link_at;
        fs::create_directories(link.parent_path());
        if (!make_folder_link(outside, link)) {
            GTEST_SKIP() << "symbolic links cannot be made here";  // Wine has none
        }

        const Stats stats = backup();
        EXPECT_EQ(stats.failed, c.failed);
        EXPECT_EQ(stats.updated, 0);
        EXPECT_EQ(stats.archived, 0);
        for (const auto& [path, reason] : stats.failures) {
            EXPECT_THAT(reason, HasSubstr(link.string() + " " + LINK_TEXT)) << path;
        }
        EXPECT_EQ(read_all(outside), OUTSIDE) << "nothing is written, moved or created through the link";
        EXPECT_TRUE(fs::is_symlink(link));
        Tree latest;
        for (const auto& [path, content] : read_all(dst)) {
            if (content != "/" && content.rfind("-> ", 0) != 0 && path.rfind("_archive/", 0) != 0) {
                latest[path] = content;
            }
        }
        EXPECT_EQ(latest, c.latest);
    }
}

// The root is the path the user chose, and may well be a link: only levels below it are refused.
TEST_F(LinkInDestination, TheRootItselfMayBeALink) {
    write_tree(src, {{"a.txt", "a"}, {"sub/b.txt", "b"}});
    if (!make_folder_link(dst, tmp / "root-link")) {
        GTEST_SKIP() << "symbolic links cannot be made here";
    }
    job.destination = (tmp / "root-link").string();
    const Stats first = backup();
    EXPECT_EQ(first.new_, 2);
    EXPECT_EQ(first.failed, 0);
    testkit::write_file(src / "a.txt", "a, changed");
    const Stats second = backup();
    EXPECT_EQ(second.updated, 1);
    EXPECT_EQ(second.failed, 0);
    EXPECT_EQ(read_all(dst), (Tree{{"_archive", "/"},
                                   {"_archive/2024-05-01", "/"},
                                   {"_archive/2024-05-01/docs", "/"},
                                   {"_archive/2024-05-01/docs/a.txt", "a"},
                                   {"docs", "/"},
                                   {"docs/a.txt", "a, changed"},
                                   {"docs/sub", "/"},
                                   {"docs/sub/b.txt", "b"}}));
}

// A folder of the latest copy is replaced by a link after the plan was made: the files still
// to go there are refused, not written or archived through it.
TEST_F(LinkInDestination, ALinkSwappedInDuringTheRunIsRefused) {
    write_tree(src, {{"a/1.txt", "one"}, {"b/2.txt", "two"}});
    ASSERT_EQ(backup().new_, 2);
    write_tree(src, {{"a/1.txt", "one, changed"}, {"b/2.txt", "two, changed"}});
    bool swapped = false;
    const Stats stats = backup([&](std::int64_t, std::int64_t, const std::string& key) {
        if (key == "docs" + std::string(1, fs::path::preferred_separator) + "b" +
                       std::string(1, fs::path::preferred_separator) + "2.txt") {
            fs::rename(dst / "docs/b", tmp / "b-aside");
            swapped = make_folder_link(outside, dst / "docs/b");
        }
    });
    if (!swapped) {
        GTEST_SKIP() << "symbolic links cannot be made here";
    }
    EXPECT_EQ(stats.updated, 1);
    EXPECT_EQ(stats.failed, 1);
    ASSERT_EQ(stats.failures.size(), 1u);
    EXPECT_EQ(stats.failures[0].first, (src / "b/2.txt").string());
    EXPECT_THAT(stats.failures[0].second, HasSubstr((dst / "docs/b").string() + " " + LINK_TEXT));
    EXPECT_EQ(read_all(outside), OUTSIDE);
    EXPECT_EQ(read_all(tmp / "b-aside"), (Tree{{"2.txt", "two"}}));
    EXPECT_EQ(testkit::read_file(dst / "docs/a/1.txt"), "one, changed");
}

#ifndef _WIN32
// A source file replaced by a pipe after the scan: opening it for reading would wait for a
// writer, and a stop could not end the run. It is a counted failure instead, and nothing is
// created in its place.
TEST_F(LinkInDestination, ASourceFileTurnedPipeAfterTheScanFailsWithoutWaiting) {
    write_tree(src, {{"a.txt", "a"}, {"b.txt", "b"}});
    const fs::path pipe = src / "b.txt";
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool rescued = false;
    std::thread watchdog;
    const auto release_pipe = [&] {
        // Only a limit, so that a run stuck in the open ends the test instead of hanging it.
        std::unique_lock lock(mutex);
        if (finished.wait_for(lock, std::chrono::seconds(5), [&] { return done; })) {
            return;
        }
        rescued = true;
        lock.unlock();
        for (int attempt = 0; attempt < 1000; ++attempt) {
            const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    const Stats stats = backup([&](std::int64_t, std::int64_t, const std::string& key) {
        if (key == "docs/b.txt") {
            fs::remove(pipe);
            ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
            watchdog = std::thread(release_pipe);
        }
    });
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_all();
    ASSERT_TRUE(watchdog.joinable());
    watchdog.join();
    EXPECT_FALSE(rescued) << "the run waited in the open of the pipe";
    EXPECT_EQ(stats.new_, 1);
    EXPECT_EQ(stats.failed, 1);
    ASSERT_EQ(stats.failures.size(), 1u);
    EXPECT_EQ(stats.failures[0].first, pipe.string());
    EXPECT_EQ(stats.failures[0].second, "not a regular file (a pipe, socket or device); it is not backed up");
    EXPECT_FALSE(fs::exists(dst / "docs/b.txt"));
    EXPECT_FALSE(fs::exists(dst / "docs/b.txt.sktmp"));
}
#endif

}  // namespace
