// A destination that fails under the run: full (no space, no inode left), read-only, or
// unplugged mid-run. Each run must end at once (never waiting for space), count what failed,
// leave no unfinished copy, lose no version, and never create anything at or above the root.
// The destination is a small tmpfs, so these tests need root (CI runs as root).
// They drive the engine itself rather than the harness: the harness first prunes the archive
// for the run's need plus 512 MiB of headroom, and refuses a run that cannot have that much
// free space, so a disk of a few MiB would never reach the copies. The engine alone is what
// meets the full disk, and it also lets a test unplug the disk between two files.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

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

// The source tree's files (relative path, size; 0 = absent) before and after a change.
struct TreeFile {
    std::string path;
    std::size_t before;
    std::size_t after;
};

Contents write_tree(const fs::path& source, const std::vector<TreeFile>& tree, bool after) {
    Contents written;
    for (const TreeFile& file : tree) {
        const std::size_t size = after ? file.after : file.before;
        if (size == 0) {
            fs::remove(source / file.path);
            continue;
        }
        const bool kept = after && file.before == file.after;
        const std::string bytes =
            pattern_bytes(size, file.path + (after && !kept ? "/after" : "/before"));
        if (!kept) {
            write_file(source / file.path, bytes);
        }
        written[file.path] = bytes;
    }
    return written;
}

// Changed, kept, vanished and new files of a few sizes.
const std::vector<TreeFile> TREE = {
    {"a/changed-big.bin", 512 * KIB, 1536 * KIB},
    {"a/changed-small.txt", 2 * KIB, 3 * KIB},
    {"a/kept.txt", 4 * KIB, 4 * KIB},
    {"b/vanished.bin", 256 * KIB, 0},
    {"b/vanished.txt", 1 * KIB, 0},
    {"c/new-big.bin", 0, 3 * MIB},
    {"c/new-small.txt", 0, 5 * KIB},
    {"d/changed-2.bin", 300 * KIB, 1 * MIB},
};

class DestinationFaultTest : public ::testing::Test {
  protected:
    void SetUp() override {
        source_ = temp_ / "source";
        mount_point_ = temp_ / "disk";
        root_ = mount_point_ / "backup";
        job_ = make_job(root_, source_);
    }

    // Mounts the tmpfs; false (with the reason in `skip_reason_`) when this process may not.
    bool mount(const std::string& options) {
        if (geteuid() != 0) {
            skip_reason_ = "needs root to mount a tmpfs as the destination";
            return false;
        }
        disk_ = std::make_unique<Tmpfs>(mount_point_, options);
        if (!disk_->mounted()) {
            skip_reason_ = "needs the right to mount a tmpfs: " + disk_->why_not();
            return false;
        }
        return true;
    }

    // The first run of the pair, onto the fresh disk: the latest copy to protect.
    void first_run() {
        before_ = write_tree(source_, TREE, false);
        ASSERT_TRUE(destination::designate(root_, JOB_ID, "Fault suite").ok());
        const auto [stats, check] = backup_engine::run(job_, {}, {}, "2026-01-01");
        ASSERT_TRUE(check.ok()) << check.message;
        ASSERT_EQ(stats.failed, 0)
            << stats.failures.front().first << ": " << stats.failures.front().second;
        ASSERT_EQ(contents_below(root_ / ALIAS), before_);
        after_ = write_tree(source_, TREE, true);
    }

    std::pair<Stats, destination::Result> second_run(
        const backup_engine::ProgressFn& progress = {}) {
        return backup_engine::run(job_, progress, {}, "2026-01-02");
    }

    // What every failing run must leave: the failures counted and listed, a partial outcome,
    // no unfinished copy, every previous version kept and no file of foreign content.
    void expect_failed_cleanly(const Stats& stats, const fs::path& root,
                               const std::string& error_text) {
        std::cout << stats.summary() << "\n";
        for (const auto& [path, reason] : stats.failures) {
            std::cout << "  " << path << ": " << reason << "\n";
        }
        EXPECT_GT(stats.failed, 0);
        EXPECT_EQ(stats.failed, static_cast<std::int64_t>(stats.failures.size()));
        EXPECT_EQ(job_store::outcome_for(stats), Outcome::partial);
        bool named = false;
        for (const auto& [path, reason] : stats.failures) {
            named = named || reason.find(error_text) != std::string::npos;
        }
        EXPECT_TRUE(named) << "no failure says \"" << error_text << "\"; the first says: "
                           << (stats.failures.empty() ? "" : stats.failures.front().second);
        const std::vector<std::string> leftovers = leftovers_below(root);
        EXPECT_TRUE(leftovers.empty()) << leftovers.front();
        const std::vector<std::string> lost = lost_versions(root, before_);
        EXPECT_TRUE(lost.empty()) << "lost " << lost.front();
        const std::vector<std::string> foreign = foreign_contents(root, before_, after_);
        EXPECT_TRUE(foreign.empty()) << foreign.front();
    }

    // Once the fault is gone the next run brings the latest copy up to date, losing nothing.
    void expect_next_run_mends() {
        const auto [stats, check] = backup_engine::run(job_, {}, {}, "2026-01-03");
        ASSERT_TRUE(check.ok()) << check.message;
        EXPECT_EQ(stats.failed, 0)
            << stats.failures.front().first << ": " << stats.failures.front().second;
        EXPECT_EQ(contents_below(root_ / ALIAS), after_);
        EXPECT_TRUE(lost_versions(root_, before_).empty());
        EXPECT_TRUE(leftovers_below(root_).empty());
    }

    TempDir temp_;
    fs::path source_;
    fs::path mount_point_;
    fs::path root_;
    Job job_;
    std::unique_ptr<Tmpfs> disk_;
    std::string skip_reason_;
    Contents before_;
    Contents after_;
};

// How the disk is full: its size, its inode count, and whether what is left is filled up after
// the first run by another program's files (outside the backup root).
// How the disk fills up after the first run.
enum class Filling {
    by_the_run,          // nothing else: the run's own copies fill it
    by_another_program,  // another program's files take what is left (space or inodes)
    small_archive_disk,  // the archive is another, small disk mounted inside the root
};

struct FullDiskCase {
    const char* name;
    const char* options;
    Filling filling;
    const char* error_text;
};

const FullDiskCase FULL_DISK_CASES[] = {
    // The copies run out of space: the new and grown files do not fit, one of them not even
    // half way, while the archive moves (renames) need none.
    {"space runs out during copies", "size=4m", Filling::by_the_run, "No space left on device"},
    // Another program has taken every inode: the archive's folders cannot be created, so no
    // changed or vanished file can be moved aside, and no copy can be started.
    {"no inode left for the archive moves", "size=16m,nr_inodes=64", Filling::by_another_program,
     "No space left on device"},
    // Another program has filled the space: every copy fails on its first block.
    {"disk filled before the run", "size=16m", Filling::by_another_program,
     "No space left on device"},
    // Archive moves cross to another file system, so each is a copy and a delete, and that
    // disk has room for only some of the replaced and vanished files.
    {"archive disk full during archive moves", "size=16m", Filling::small_archive_disk,
     "No space left on device"},
};

TEST_F(DestinationFaultTest, FullDiskFailsFilesCleanlyAndLosesNothing) {
    for (const FullDiskCase& full : FULL_DISK_CASES) {
        SCOPED_TRACE(full.name);
        TempDir case_temp;
        source_ = case_temp / "source";
        mount_point_ = case_temp / "disk";
        root_ = mount_point_ / "backup";
        job_ = make_job(root_, source_);
        if (!mount(full.options)) {
            GTEST_SKIP() << skip_reason_;
        }
        first_run();
        if (HasFatalFailure()) {
            return;
        }
        std::unique_ptr<Tmpfs> archive_disk;
        if (full.filling == Filling::small_archive_disk) {
            archive_disk = std::make_unique<Tmpfs>(root_ / destination::ARCHIVE_DIRNAME, "size=1m");
            ASSERT_TRUE(archive_disk->mounted()) << archive_disk->why_not();
        }
        if (full.filling == Filling::by_another_program) {
            // Files of another program, beside the backup root; each takes an inode and space.
            fs::create_directories(mount_point_ / "other");
            for (int i = 0;; ++i) {
                std::FILE* file =
                    std::fopen((mount_point_ / "other" / std::to_string(i)).c_str(), "wb");
                if (file == nullptr) {
                    break;
                }
                const std::string block(256 * KIB, 'x');
                const bool wrote = std::fwrite(block.data(), 1, block.size(), file) == block.size();
                const bool closed = std::fclose(file) == 0;
                if (!wrote || !closed) {
                    break;
                }
            }
        }

        const auto [stats, check] = second_run();
        ASSERT_TRUE(check.ok()) << check.message;
        expect_failed_cleanly(stats, root_, full.error_text);

        fs::remove_all(mount_point_ / "other");
        ASSERT_TRUE(disk_->resize("size=64m,nr_inodes=4096"));
        if (archive_disk) {
            ASSERT_TRUE(archive_disk->resize("size=64m"));
        }
        expect_next_run_mends();
        archive_disk.reset();
        disk_.reset();
    }
}

TEST_F(DestinationFaultTest, ReadOnlyDiskFailsEveryChangeAndTouchesNothing) {
    if (!mount("size=16m")) {
        GTEST_SKIP() << skip_reason_;
    }
    first_run();
    ASSERT_FALSE(HasFatalFailure());
    const Contents as_left = contents_below(root_);
    ASSERT_TRUE(disk_->set_read_only(true));

    const auto [stats, check] = second_run();
    ASSERT_TRUE(check.ok()) << check.message;
    expect_failed_cleanly(stats, root_, "Read-only file system");
    // Every changed, new and vanished file failed; the kept one needed nothing.
    EXPECT_EQ(stats.failed, 7);
    EXPECT_EQ(stats.unchanged, 1);
    EXPECT_EQ(contents_below(root_), as_left);

    ASSERT_TRUE(disk_->set_read_only(false));
    expect_next_run_mends();
}

// The disk is pulled out (a lazy unmount) when the run reaches the given file of its plan.
struct UnplugCase {
    const char* name;
    std::int64_t at_file;  // 1-based position in the plan; the plan holds 6 files
};

const UnplugCase UNPLUG_CASES[] = {
    {"before the first file", 1},
    {"half way", 3},
    {"before the last file", 6},
};

TEST_F(DestinationFaultTest, DiskUnpluggedMidRunCreatesNothingWhereItWas) {
    for (const UnplugCase& unplug : UNPLUG_CASES) {
        SCOPED_TRACE(unplug.name);
        TempDir case_temp;
        source_ = case_temp / "source";
        mount_point_ = case_temp / "disk";
        root_ = mount_point_ / "backup";
        job_ = make_job(root_, source_);
        if (!mount("size=16m")) {
            GTEST_SKIP() << skip_reason_;
        }
        first_run();
        if (HasFatalFailure()) {
            return;
        }
        // A second view of the same disk, which stays when the first is pulled out, to check
        // what the run left on it.
        const fs::path still_there = case_temp / "still-there";
        fs::create_directories(still_there);
        ASSERT_EQ(::mount(mount_point_.c_str(), still_there.c_str(), nullptr, MS_BIND, nullptr), 0);
        const std::unique_ptr<const char, void (*)(const char*)> unmount_view(
            still_there.c_str(), [](const char* folder) { ::umount2(folder, MNT_DETACH); });

        bool unplugged = false;
        const auto [stats, check] =
            second_run([&](std::int64_t done, std::int64_t, const std::string&) {
                if (done == unplug.at_file && !unplugged) {
                    unplugged = disk_->detach();
                }
            });
        ASSERT_TRUE(check.ok()) << check.message;
        ASSERT_TRUE(unplugged);
        EXPECT_EQ(stats.scanned, 6);
        std::cout << stats.summary() << "\n";
        for (const auto& [path, reason] : stats.failures) {
            std::cout << "  " << path << ": " << reason << "\n";
        }

        // Nothing was written where the disk used to be: not the root, not the alias folder.
        EXPECT_TRUE(fs::is_empty(mount_point_));
        // The run stopped at the first failure instead of failing file after file.
        ASSERT_FALSE(stats.failures.empty());
        EXPECT_LE(stats.failed, 2);
        EXPECT_EQ(
            stats.failures.back(),
            std::pair(root_.string(), std::string("destination folder is no longer available")));
        EXPECT_EQ(job_store::outcome_for(stats), Outcome::partial);
        // On the disk itself: nothing lost, nothing foreign, no unfinished copy.
        const fs::path root_on_disk = still_there / "backup";
        EXPECT_TRUE(leftovers_below(root_on_disk).empty());
        EXPECT_TRUE(lost_versions(root_on_disk, before_).empty());
        EXPECT_TRUE(foreign_contents(root_on_disk, before_, after_).empty());
    }
}

}  // namespace
