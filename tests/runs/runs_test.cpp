/*
 * Runs whole backup jobs against real folders in a temporary directory and checks what run_job
 * reports about them. A job first has its archive pruned, then goes to the engine that copies
 * files, and either step can refuse. The fixture lays out the sources, gives the destination its
 * marker when asked, and collects what the hooks say in one list, so the order of the steps shows.
 * Each result is then compared with the log and with what is really on disk.
 */
#include "runs/runs.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/destination.h"
#include "support/test_support.h"

#ifndef _WIN32
#include <sys/mount.h>
#endif

using namespace strandkeep;
using testing::ElementsAre;

namespace strandkeep {
// Failed expectations name outcomes by their words.
void PrintTo(Outcome outcome, std::ostream* out) { *out << job_store::outcome_word(outcome); }
}  // namespace strandkeep

namespace {

namespace fs = std::filesystem;

// The expected progress strings ("1/3" to "3/3") and the count of two new files below are written
// out for this value, so they must change along with it.
constexpr int FILES = 3;

class RunJobTest : public testing::Test {
protected:
    // A job over a source folder of FILES files, with a designated destination.
    Job make_job(bool designated = true) {
        Job job;
        job.id = "job-0123456789ab";
        job.name = "Documents";
        job.destination = (dir / "dest").string();
        job.retention_days = 30;
        job.sources = {JobSource{(dir / "src").string(), "Docs"}};
        for (int i = 0; i < FILES; ++i) {
            testkit::write_file(dir / "src" / ("file" + std::to_string(i) + ".txt"), "content");
        }
        if (designated) {
            // EXPECT is used because an ASSERT macro returns without a value and cannot compile in
            // a function that returns a Job. The marker is written for the id above, so the id
            // must be set first.
            EXPECT_TRUE(destination::designate(job.destination, job.id, job.name).ok());
        }
        return job;
    }

    // Hooks that note what they hear, in order.
    runs::Hooks noting_hooks() {
        // The lambdas hold this, so the hooks must not outlive the fixture. Both append to the
        // same list, which is what lets a test compare the order of prune and progress.
        runs::Hooks hooks;
        hooks.archive_pruned = [this](const PruneResult& pruned) {
            heard.push_back("pruned " + std::to_string(pruned.removed()));
        };
        hooks.progress = [this](std::int64_t done, std::int64_t total, const std::string&) {
            heard.push_back("progress " + std::to_string(done) + "/" + std::to_string(total));
        };
        return hooks;
    }

    // Counts the direct entries of the copied folder. A missing folder gives 0, so a run that
    // ended before copying can be checked without an error from the directory iterator.
    std::size_t files_in_copy() const {
        const fs::path copy = dir / "dest" / "Docs";
        if (!fs::exists(copy)) {
            return 0;
        }
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(copy)) {
            ++count;
        }
        return count;
    }

    testkit::TempDir dir;
    std::vector<std::string> heard;
};

TEST_F(RunJobTest, HooksHearThePruneBeforeTheFilesAndTheDayNamesTheArchive) {
    const Job job = make_job();
    // This day is far older than the 30 days of retention, so the prune has exactly one archive
    // day to remove.
    testkit::write_file(dir / "dest" / "_archive" / "2001-01-01" / "Docs" / "old.txt", "old");
    // This text differs from the source's "content", so file0 is updated and its old text is
    // archived, while file1 and file2 are new: 2 new, 1 updated.
    testkit::write_file(dir / "dest" / "Docs" / "file0.txt", "the previous version");
    runs::Options options;
    options.day = "2026-02-28";

    const runs::RunResult run = runs::run_job(job, noting_hooks(), options);

    EXPECT_THAT(heard, ElementsAre("pruned 1", "progress 1/3", "progress 2/3", "progress 3/3"));
    EXPECT_EQ(run.outcome, Outcome::ok);
    EXPECT_FALSE(run.blocked.has_value());
    EXPECT_FALSE(run.stopped_before_start);
    EXPECT_EQ(run.prune.removed(), 1u);
    EXPECT_EQ(run.stats.new_, 2);
    EXPECT_EQ(run.stats.updated, 1);
    EXPECT_EQ(testkit::read_file(dir / "dest" / "_archive" / "2026-02-28" / "Docs" / "file0.txt"),
              "the previous version");
    EXPECT_FALSE(fs::exists(dir / "dest" / "_archive" / "2001-01-01"));
}

TEST_F(RunJobTest, ARefusedPruneEndsTheRunBeforeTheEngine) {
    const Job job = make_job(/*designated=*/false);
    testkit::LogCapture capture;

    const runs::RunResult run = runs::run_job(job, noting_hooks());

    EXPECT_EQ(run.outcome, Outcome::blocked);
    ASSERT_TRUE(run.blocked.has_value());
    EXPECT_EQ(run.blocked->step, runs::Step::prune);
    EXPECT_FALSE(run.blocked->reason.empty());
    // The refusal carries the prune's own reason unchanged. A refusal at this step has no advice
    // in how, unlike one from the engine.
    EXPECT_EQ(run.blocked->reason, run.prune.blocked);
    EXPECT_FALSE(run.blocked->how.has_value());
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(run.stats.scanned, 0);
    EXPECT_FALSE(run.stats.stopped);
    // Neither the engine ran, nor did the sequence speak for its callers.
    EXPECT_FALSE(capture.contains("Backup did not start"));
    EXPECT_FALSE(capture.contains("Backup did not run"));
    EXPECT_FALSE(fs::exists(dir / "dest"));
}

TEST_F(RunJobTest, TheEnginesOwnCheckRefusesAfterThePrune) {
    const Job job = make_job();
    // The archive day is empty and yet counts as one removed, which shows that days are counted
    // and not the files in them.
    fs::create_directories(dir / "dest" / "_archive" / "2001-01-01");
    runs::Hooks hooks = noting_hooks();
    // Replaces only the prune hook; the progress hook from noting_hooks stays, so a copied file
    // would still show up in heard. Taking the marker away here lets the prune pass and makes the
    // engine's later check fail.
    hooks.archive_pruned = [&](const PruneResult&) {
        heard.push_back("pruned");
        fs::remove(destination::marker_path(job.destination));  // the disk changes meanwhile
    };

    const runs::RunResult run = runs::run_job(job, hooks);

    EXPECT_THAT(heard, ElementsAre("pruned"));
    EXPECT_EQ(run.outcome, Outcome::blocked);
    ASSERT_TRUE(run.blocked.has_value());
    EXPECT_EQ(run.blocked->step, runs::Step::engine);
    EXPECT_FALSE(run.blocked->reason.empty());
    ASSERT_TRUE(run.blocked->how.has_value());
    EXPECT_FALSE(run.blocked->how->empty());
    // The prune's result survives the engine's refusal: the day is already gone, and the caller
    // can still report it.
    EXPECT_EQ(run.prune.removed(), 1u);
    EXPECT_EQ(files_in_copy(), 0u);
}

TEST_F(RunJobTest, TheStopRuleDecidesWhatAStopRequestMeans) {
    enum class Asked { never, from_the_start, at_the_last_file };
    struct Case {
        const char* what;
        runs::StopRule rule;
        Asked asked;
        Outcome outcome;
        bool engine_ran;
        std::size_t copied;
    };
    using runs::StopRule;
    // The two rules differ in two places. Asked at once, any_request ends the run before the
    // engine, while engine_decides starts it and copies nothing. Asked at the last file, all three
    // files are copied either way, but any_request calls the run stopped and engine_decides calls
    // it ok.
    const Case cases[] = {
        {"engine decides, never asked", StopRule::engine_decides, Asked::never, Outcome::ok, true, FILES},
        {"any request, never asked", StopRule::any_request, Asked::never, Outcome::ok, true, FILES},
        {"engine decides, asked at once", StopRule::engine_decides, Asked::from_the_start, Outcome::stopped,
         true, 0},
        {"any request, asked at once", StopRule::any_request, Asked::from_the_start, Outcome::stopped, false,
         0},
        // Asked while the last file is copied: the engine has no file left to stop before.
        {"engine decides, asked at the last file", StopRule::engine_decides, Asked::at_the_last_file,
         Outcome::ok, true, FILES},
        {"any request, asked at the last file", StopRule::any_request, Asked::at_the_last_file,
         Outcome::stopped, true, FILES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one directory. Without this, files copied by an earlier case would be
        // counted in those that expect 0. It has to come before make_job, which designates the
        // destination again.
        fs::remove_all(dir / "dest");
        const Job job = make_job();
        std::atomic<bool> stop{c.asked == Asked::from_the_start};
        runs::Hooks hooks;
        hooks.should_stop = [&] { return stop.load(); };
        hooks.progress = [&](std::int64_t done, std::int64_t total, const std::string&) {
            if (c.asked == Asked::at_the_last_file && done == total) {
                stop = true;
            }
        };
        runs::Options options;
        options.stop_rule = c.rule;
        // A fresh capture for each case keeps a "Backup finished:" line of an earlier case from
        // counting here. That line is also expected when the engine started and was stopped.
        testkit::LogCapture capture;

        const runs::RunResult run = runs::run_job(job, hooks, options);

        EXPECT_EQ(run.outcome, c.outcome);
        EXPECT_FALSE(run.blocked.has_value());
        EXPECT_EQ(run.stopped_before_start, !c.engine_ran);
        EXPECT_EQ(capture.contains("Backup finished:"), c.engine_ran);
        EXPECT_EQ(files_in_copy(), c.copied);
    }
}

#ifndef _WIN32
// A destination with room for the latest copy and the headroom, but not for the copy twice over:
// a run that copies nothing needs no room, so it neither removes archive days nor is refused.
TEST_F(RunJobTest, ARunThatCopiesNothingNeedsNoRoom) {
    const fs::path disk = dir / "disk";
    fs::create_directories(disk);
    // A tmpfs takes memory only for what is written into it.
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=530m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    }
    // Unmounts on every way out of the test, including a failed ASSERT. As a local it is destroyed
    // before the fixture's dir, so the mount is detached before the temporary folder goes.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    // The destination moves onto the small disk below, so the designation is left out here and
    // done once the path is final.
    Job job = make_job(/*designated=*/false);
    job.destination = (disk / "dest").string();
    job.retention_days = 0;  // the archive days stay by age
    ASSERT_TRUE(destination::designate(job.destination, job.id, job.name).ok());
    constexpr std::size_t MiB = 1024 * 1024;
    for (int i = 0; i < FILES; ++i) {
        testkit::write_file(dir / "src" / ("file" + std::to_string(i) + ".txt"),
                            std::string(8 * MiB, 'a' + i));
    }
    runs::Options options;
    options.day = "2026-01-01";
    ASSERT_EQ(runs::run_job(job, {}, options).outcome, Outcome::ok);
    const fs::path changed = dir / "src" / "file0.txt";
    testkit::write_file(changed, std::string(8 * MiB, 'z'));
    // The new content has the same 8 MiB size as the old, so moving the time ahead by an hour
    // keeps the change visible however quickly the two writes follow each other.
    fs::last_write_time(changed, fs::last_write_time(changed) + std::chrono::hours(1));
    options.day = "2026-01-02";
    ASSERT_EQ(runs::run_job(job, {}, options).outcome, Outcome::ok);
    ASSERT_TRUE(fs::exists(disk / "dest" / "_archive" / "2026-01-02" / "Docs" / "file0.txt"));

    // Nothing has changed since the second run. The disk holds 24 MiB of latest copy and 8 MiB of
    // archive, so about 498 of its 530 MiB are left, and the run must not ask for room for 24 MiB
    // more.
    options.day = "2026-01-03";
    const runs::RunResult run = runs::run_job(job, noting_hooks(), options);

    EXPECT_EQ(run.outcome, Outcome::ok) << (run.blocked ? run.blocked->reason : "");
    EXPECT_EQ(run.prune.removed(), 0u);
    EXPECT_EQ(run.stats.unchanged, FILES);
    EXPECT_TRUE(fs::exists(disk / "dest" / "_archive" / "2026-01-02" / "Docs" / "file0.txt"));
}
#endif

}  // namespace
