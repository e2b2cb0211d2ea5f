// Sources that fail under the run: files and folders the user may not read, and files that
// grow, shrink or are rewritten while they are copied. What cannot be backed up is a counted
// failure, never a silent gap, and the latest copy never holds content the file never had.
#include <atomic>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/backup_engine.h"
#include "core/destination.h"
#include "faults/fault_support.h"
#include "runs/job_store.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace strandkeep;
using namespace strandkeep::faults;
using testkit::TempDir;
using testkit::write_file;

namespace {

constexpr std::size_t KIB = 1024;
constexpr std::size_t MIB = 1024 * KIB;

// Hands a tree to "nobody", so that a run as nobody can write the destination and so that
// permission bits, not ownership, decide what it may read.
void give_to_nobody(const fs::path& top) {
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::lchown(top.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
         ++it) {
        ASSERT_EQ(::lchown(it->path().c_str(), nobody->pw_uid, nobody->pw_gid), 0) << it->path();
    }
}

// What a source lacks for its user, after a first run that backed it all up.
struct UnreadableCase {
    const char* name;
    const char* path;   // below the source folder
    bool folder;        // the folder itself, not a file, loses its rights
    bool change_first;  // the file's content changes too, so the run must copy it
};

const UnreadableCase UNREADABLE_CASES[] = {
    {"a new file without read permission", "new/secret.txt", false, false},
    {"a changed file without read permission", "docs/changed.txt", false, true},
    {"a folder that cannot be listed", "locked", true, false},
};

// A first run as root backs everything up; then the case's file or folder loses its rights
// and a second run goes as nobody. The unreadable entry must be a counted failure, and no
// version may go missing.
void back_up_without_rights(const UnreadableCase& unreadable) {
    SCOPED_TRACE(unreadable.name);
    TempDir temp;
    const fs::path source = temp / "source";
    const fs::path root = temp / "dest" / "backup";
    const Job job = make_job(root, source);
    write_file(source / "docs" / "changed.txt", "first version");
    write_file(source / "docs" / "readable.txt", "anyone may read this");
    write_file(source / "locked" / "inside.txt", "behind a locked door");
    ASSERT_TRUE(destination::designate(root, JOB_ID, "Fault suite").ok());
    ASSERT_EQ(backup_engine::run(job, {}, {}, "2026-01-01").first.failed, 0);
    const Contents before = contents_below(root / ALIAS);

    const fs::path target = source / unreadable.path;
    if (!unreadable.folder) {
        write_file(target, unreadable.change_first ? "second, longer version" : "new and secret");
    }
    give_to_nobody(temp / "source");
    give_to_nobody(temp / "dest");
    fs::permissions(target, fs::perms::none);

    // The run as nobody; its counters come back in a file (the child cannot assert).
    const fs::path report = temp / "report.txt";
    const int status = testkit::run_as_nobody([&] {
        const auto [stats, check] = backup_engine::run(job, {}, {}, "2026-01-02");
        std::ofstream out(report);
        out << (check.ok() ? "checked" : "refused") << "\n"
            << job_store::outcome_word(job_store::outcome_for(stats)) << "\n";
        for (const auto& [path, reason] : stats.failures) {
            out << path << "\t" << reason << "\n";
        }
        return out ? 0 : 1;
    });
    fs::permissions(target, fs::perms::owner_all);
    ASSERT_EQ(status, 0);
    const std::string text = testkit::read_file(report);
    std::cout << unreadable.name << ":\n" << text;
    EXPECT_EQ(text.rfind("checked\npartial\n", 0), 0u) << text;
    EXPECT_NE(text.find("\n" + target.string() + "\t"), std::string::npos)
        << "the unreadable " << (unreadable.folder ? "folder" : "file")
        << " is not a counted failure:\n"
        << text;
    EXPECT_TRUE(leftovers_below(root).empty());
    EXPECT_TRUE(lost_versions(root, before).empty());
    EXPECT_EQ(testkit::read_file(root / ALIAS / "docs" / "readable.txt"), "anyone may read this");
}

TEST(SourceFaultTest, UnreadableFilesAreCountedFailures) {
    if (!testkit::can_drop_root()) {
        GTEST_SKIP()
            << "needs root (to run the backup as user \"nobody\", for whom permission bits count)";
    }
    for (const UnreadableCase& unreadable : UNREADABLE_CASES) {
        back_up_without_rights(unreadable);
    }
}

// A file changed by a writer while the run copies it. Each row starts the file at one version
// and keeps changing it; every state the file passes through is recorded as a real version.
enum class Change { grows, shrinks, rewritten_in_place };

struct ChangingCase {
    const char* name;
    Change change;
};

const ChangingCase CHANGING_CASES[] = {
    {"grows", Change::grows},
    {"shrinks", Change::shrinks},
    {"rewritten in place", Change::rewritten_in_place},
};

// The versions a file had: (pattern tag, size); the content is pattern_bytes(size, tag).
class Versions {
  public:
    void add(const std::string& tag, std::size_t size) {
        std::lock_guard lock(mutex_);
        seen_.emplace(tag, size);
    }
    bool holds(const std::string& bytes) const {
        std::lock_guard lock(mutex_);
        for (const auto& [tag, size] : seen_) {
            if (size == bytes.size() && pattern_bytes(size, tag) == bytes) {
                return true;
            }
        }
        return false;
    }

  private:
    mutable std::mutex mutex_;
    std::set<std::pair<std::string, std::size_t>> seen_;
};

// Writes `tag`'s pattern from `from` up to `to` bytes into the open file, chunk by chunk,
// recording each size reached.
void write_pattern(int fd, const std::string& tag, std::size_t from, std::size_t to,
                   Versions& versions, const std::atomic<bool>& stop) {
    const std::string bytes = pattern_bytes(to, tag);
    constexpr std::size_t CHUNK = 64 * KIB;
    for (std::size_t at = from; at < to && !stop; at += CHUNK) {
        const std::size_t length = std::min(CHUNK, to - at);
        if (::pwrite(fd, bytes.data() + at, length, static_cast<off_t>(at)) !=
            static_cast<ssize_t>(length)) {
            return;
        }
        versions.add(tag, at + length);
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

// The round's changes to `file` until `stop`.
void keep_changing(const fs::path& file, Change change, Versions& versions,
                   const std::atomic<bool>& stop) {
    const int fd = ::open(file.c_str(), O_WRONLY);
    if (fd < 0) {
        return;
    }
    switch (change) {
        case Change::grows:
            write_pattern(fd, "grows", 4 * MIB, 24 * MIB, versions, stop);
            break;
        case Change::shrinks:
            for (std::size_t size = 16 * MIB; size > MIB && !stop; size -= 64 * KIB) {
                if (::ftruncate(fd, static_cast<off_t>(size - 64 * KIB)) != 0) {
                    break;
                }
                versions.add("shrinks", size - 64 * KIB);
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
            break;
        case Change::rewritten_in_place:
            for (int turn = 1; !stop; ++turn) {
                const std::string tag = turn % 2 ? "B" : "A";
                if (::ftruncate(fd, 0) != 0) {
                    break;
                }
                versions.add(tag, 0);
                write_pattern(fd, tag, 0, turn % 2 ? 5 * MIB : 6 * MIB, versions, stop);
            }
            break;
    }
    ::close(fd);
}

// The version each round starts from.
std::pair<std::string, std::size_t> first_version(Change change) {
    switch (change) {
        case Change::grows:
            return {"grows", 4 * MIB};
        case Change::shrinks:
            return {"shrinks", 16 * MIB};
        case Change::rewritten_in_place:
            break;
    }
    return {"A", 6 * MIB};
}

TEST(SourceFaultTest, FileChangingWhileCopiedIsARealVersionOrACountedFailure) {
    const long rounds = env_number("STRANDKEEP_FAULT_CHANGE_ROUNDS", 12);
    for (const ChangingCase& changing : CHANGING_CASES) {
        SCOPED_TRACE(changing.name);
        TempDir temp;
        const fs::path source = temp / "source";
        const fs::path root = temp / "dest" / "backup";
        const fs::path file = source / "big.bin";
        const Job job = make_job(root, source);
        write_file(source / "small.txt", "small");
        ASSERT_TRUE(destination::designate(root, JOB_ID, "Fault suite").ok());

        Versions versions;
        long copied = 0;
        long failed = 0;
        for (long round = 0; round < rounds; ++round) {
            const auto [tag, size] = first_version(changing.change);
            write_file(file, pattern_bytes(size, tag));
            versions.add(tag, size);
            // A new time each round, so the engine copies even when the size comes out the same.
            fs::last_write_time(
                file, fs::file_time_type::clock::now() + std::chrono::seconds(10 * (round + 1)));
            std::atomic<bool> stop{false};
            std::thread writer([&] { keep_changing(file, changing.change, versions, stop); });
            const auto [stats, check] = backup_engine::run(job, {}, {}, "2026-01-01");
            stop = true;
            writer.join();
            ASSERT_TRUE(check.ok()) << check.message;

            bool file_failed = false;
            for (const auto& [path, reason] : stats.failures) {
                file_failed = file_failed || path == file.string();
            }
            failed += file_failed ? 1 : 0;
            EXPECT_EQ(stats.failed, file_failed ? 1 : 0) << "round " << round;
            const fs::path copy = root / ALIAS / "big.bin";
            if (fs::exists(copy)) {
                const std::string bytes = testkit::read_file(copy);
                copied += file_failed ? 0 : 1;
                EXPECT_TRUE(versions.holds(bytes))
                    << "round " << round << ": the copy (" << bytes.size() << " bytes, "
                    << (file_failed ? "after a failed copy" : "claimed as copied")
                    << ") is no version the file ever had";
            } else {
                EXPECT_TRUE(file_failed)
                    << "round " << round << ": the copy is missing but no failure was counted";
            }
            EXPECT_TRUE(leftovers_below(root).empty()) << "round " << round;
        }
        std::cout << changing.name << ": rounds " << rounds << ", copies taken " << copied
                  << ", counted failures " << failed << "\n";
    }
}

}  // namespace
