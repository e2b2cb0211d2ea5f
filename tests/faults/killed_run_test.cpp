// A backup killed at any moment (power cut, the user ending the process) must leave a latest
// copy in which every file is one of its real versions, must never lose a version the
// destination held, and the next run must finish the work and clean up after it. The built
// harness is killed with SIGKILL at random moments of the second run of a pair: the first run
// made the latest copy, then the sources changed (new, changed and vanished files).
// STRANDKEEP_FAULT_KILLS sets how many kills (CI runs a few, scripts/fault-suite.sh hundreds).
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "faults/fault_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace strandkeep::faults;
using strandkeep::testkit::TempDir;
using strandkeep::testkit::write_file;

namespace {

constexpr std::size_t MIB = 1024 * 1024;

// A file of the source tree: its relative path, and its size before and after the change
// (0 = the file does not exist then). A size that changes makes a changed file that the engine
// must see, whatever the clock's resolution.
struct TreeFile {
    std::string path;
    std::size_t before;
    std::size_t after;
};

// Large enough that a run takes a moment and kills land inside copies and between the steps
// of one file (archive move, copy, rename), small enough for CI.
std::vector<TreeFile> make_tree() {
    std::vector<TreeFile> tree = {
        {"big/changed-1.bin", 6 * MIB, 8 * MIB},
        {"big/changed-2.bin", 4 * MIB, 5 * MIB + 7},
        {"big/kept.bin", 2 * MIB, 2 * MIB},
        {"big/vanished.bin", 3 * MIB, 0},
        {"big/new.bin", 0, 6 * MIB},
        {"deep/a/b/changed.txt", 1000, 2000},
        {"deep/a/b/vanished.txt", 500, 0},
        {"deep/a/new/new.txt", 0, 700},
        {"deep/vanished-folder/x.txt", 300, 0},
        {"small/s05.txt", 4096, 1},
        {"small/s06.txt", 64 * 1024, 65 * 1024},
    };
    // Many small files, a quarter each kept, changed, vanished and new.
    for (std::size_t i = 0; i < 240; ++i) {
        const std::size_t size = 100 + i;
        const std::string path =
            "many/" + std::to_string(i / 60) + "/f" + std::to_string(i) + ".txt";
        switch (i % 4) {
            case 0:
                tree.push_back({path, size, size});
                break;
            case 1:
                tree.push_back({path, size, size + 1});
                break;
            case 2:
                tree.push_back({path, size, 0});
                break;
            default:
                tree.push_back({path, 0, size});
                break;
        }
    }
    return tree;
}

const std::vector<TreeFile> TREE = make_tree();

// Writes the tree as it is before (or after) the change; returns its contents, as the latest
// copy should hold them below its alias folder.
Contents write_tree(const fs::path& source, bool after) {
    Contents written;
    for (const TreeFile& file : TREE) {
        const std::size_t size = after ? file.after : file.before;
        const fs::path path = source / file.path;
        if (size == 0) {
            fs::remove(path);
            continue;
        }
        // A kept file keeps its content and time; the others get content of their own.
        const bool kept = after && file.before == file.after;
        const std::string bytes =
            pattern_bytes(size, file.path + (after && !kept ? "/after" : "/before"));
        if (!kept) {
            write_file(path, bytes);
        }
        written[file.path] = bytes;
    }
    return written;
}

class KilledRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        source_ = temp_ / "source";
        root_ = temp_ / "disk" / "backup";
        job_file_ = temp_ / "job.json";
        write_file(job_file_, job_text(make_job(root_, source_)));
    }

    int run_to_end() {
        Child child(command(), temp_ / "out", temp_ / "err");
        return child.wait();
    }

    std::vector<std::string> command() const {
        return {(strandkeep::testkit::bin_dir() / "strandkeep-run").string(), "backup",
                job_file_.string()};
    }

    // The destination as the first run left it.
    void restore_destination(const fs::path& saved) {
        fs::remove_all(root_);
        copy_tree(saved, root_);
    }

    TempDir temp_;
    fs::path source_;
    fs::path root_;
    fs::path job_file_;
};

TEST_F(KilledRunTest, EveryKillKeepsEveryVersionAndTheNextRunFinishes) {
    const long kills = env_number("STRANDKEEP_FAULT_KILLS", 12);
    std::mt19937_64 random = seeded_random("KilledRunTest");

    const Contents before = write_tree(source_, false);
    Child designate({(strandkeep::testkit::bin_dir() / "strandkeep-run").string(), "designate",
                     root_.string(), JOB_ID},
                    temp_ / "out", temp_ / "err");
    ASSERT_EQ(designate.wait(), 0) << strandkeep::testkit::read_file(temp_ / "out");
    ASSERT_EQ(run_to_end(), 0) << strandkeep::testkit::read_file(temp_ / "out");
    ASSERT_EQ(contents_below(root_ / ALIAS), before);
    const fs::path saved = temp_ / "first-run";
    copy_tree(root_, saved);

    const Contents after = write_tree(source_, true);

    // How long a whole second run takes here (the shortest of a few), so that the kills spread
    // over all of it (start-up, scans, copies, archive moves) rather than over a guess.
    auto whole_run = std::chrono::microseconds::max();
    for (int i = 0; i < 3; ++i) {
        restore_destination(saved);
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(run_to_end(), 0) << strandkeep::testkit::read_file(temp_ / "out");
        whole_run = std::min(whole_run, std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::steady_clock::now() - started));
        ASSERT_EQ(contents_below(root_ / ALIAS), after);
        ASSERT_TRUE(lost_versions(root_, before).empty());
    }
    std::uniform_int_distribution<long> delay_us(0, whole_run.count());

    long landed = 0;
    long inside_copy = 0;  // kills that left a copy unfinished under its temporary name
    long lost = 0;
    long foreign = 0;
    long bad_next_runs = 0;
    for (long kill = 0; kill < kills; ++kill) {
        restore_destination(saved);
        const long delay = delay_us(random);
        bool mid_run = false;
        {
            Child child(command(), temp_ / "out", temp_ / "err");
            ASSERT_TRUE(child.started());
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
            mid_run = child.kill_now();
            child.wait();
        }
        landed += mid_run ? 1 : 0;
        const std::string where =
            "kill " + std::to_string(kill) + " after " + std::to_string(delay) + " us";

        inside_copy += leftovers_below(root_).empty() ? 0 : 1;
        const std::vector<std::string> foreign_files = foreign_contents(root_, before, after);
        EXPECT_TRUE(foreign_files.empty())
            << where
            << ": a file is neither its old nor its new version: " << foreign_files.front();
        const std::vector<std::string> lost_after_kill = lost_versions(root_, before);
        EXPECT_TRUE(lost_after_kill.empty()) << where << ": lost " << lost_after_kill.front();

        const int next = run_to_end();
        EXPECT_EQ(next, 0) << where << ": the next run was not ok\n"
                           << strandkeep::testkit::read_file(temp_ / "out");
        const std::vector<std::string> leftovers = leftovers_below(root_);
        EXPECT_TRUE(leftovers.empty()) << where << ": left " << leftovers.front();
        EXPECT_EQ(contents_below(root_ / ALIAS), after) << where;
        const std::vector<std::string> lost_after_next = lost_versions(root_, before);
        EXPECT_TRUE(lost_after_next.empty())
            << where << ": the next run lost " << lost_after_next.front();

        foreign += static_cast<long>(foreign_files.size());
        lost += static_cast<long>(lost_after_kill.size() + lost_after_next.size());
        bad_next_runs += next != 0 || !leftovers.empty() ? 1 : 0;
    }
    std::cout << "Kill figures: faults tried " << kills << ", kills that landed mid-run " << landed
              << " (inside a file's copy " << inside_copy << ")"
              << ", a whole run took " << whole_run.count() / 1000 << " ms, versions lost " << lost
              << ", files with foreign content " << foreign << ", next runs not ok "
              << bad_next_runs << "\n";
}

}  // namespace
