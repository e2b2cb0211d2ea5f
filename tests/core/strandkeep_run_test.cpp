// Black-box tests of the command-line harness: the built program on real temporary folders.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts the built program as a child process on temporary folders and judges it by exit code, by
// its two output streams and by the files it leaves. A fixture writes the job as JSON and usually
// starts the child and waits for it in one step; the interrupt test keeps the two steps apart so
// that it can send a signal in between. Both streams go to files in the test's own folder, which
// each start empties again, so the text is copied into the outcome before another child may start.
// The declaration here hands the child this process's environment.
extern char** environ;
#endif

namespace fs = std::filesystem;
using strandkeep::testkit::TempDir;
using strandkeep::testkit::read_file;
using strandkeep::testkit::write_file;

#ifndef _WIN32
namespace {

// Written into each job file; a destination designated under another id is refused with
// job_mismatch.
constexpr const char* JOB_ID = "job-0123456789ab";

struct Outcome {
    // Stays -1 when the child could not be started or was ended by a signal. Real exit statuses
    // are 0 to 255, so no expected code can be mistaken for it.
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Starts the harness with `args`, its output going to files in `scratch`.
class Harness {
public:
    // Returns as soon as the child is started, so a test can act while it runs; only `wait`
    // blocks.
    Harness(const fs::path& scratch, std::vector<std::string> args) : scratch_(scratch) {
        std::vector<std::string> argv_text{(strandkeep::testkit::bin_dir() / "strandkeep-run").string()};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        // These pointers refer to the buffers of `argv_text`, so that vector must be complete
        // before the loop and outlive the spawn: growing it would move the strings and leave the
        // pointers dangling.
        std::vector<char*> argv;
        for (auto& text : argv_text) {
            argv.push_back(text.data());
        }
        // The argument array carries no count; the child finds its end by this null.
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Files instead of pipes: a child with much output cannot block on a full pipe while the
        // test sleeps in `waitpid`.
        posix_spawn_file_actions_addopen(&actions, 1, (scratch_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (scratch_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // `posix_spawn` returns the error number itself and may leave the pid unspecified on
        // failure, so it is set back to -1 for `wait` to see. It does not search PATH, which is
        // why argv[0] is a full path.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }

    // Needs a started child that has not been waited for: once reaped, its number may be given to
    // another process.
    void signal(int number) const { ::kill(pid_, number); }

    // Call once for each start, since the first call reaps the child and a second would find none
    // and report -1.
    Outcome wait() {
        Outcome outcome;
        int status = 0;
        // The test for a positive pid comes first because `waitpid` with -1 would wait for any
        // child. WIFEXITED is false after death by a signal, and then the status holds no exit
        // code.
        if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status)) {
            outcome.exit_code = WEXITSTATUS(status);
        }
        // Read after the child has ended, when both files are complete.
        outcome.out = read_file(scratch_ / "out");
        outcome.err = read_file(scratch_ / "err");
        return outcome;
    }

private:
    fs::path scratch_;
    pid_t pid_ = -1;
};

// GoogleTest builds a new fixture for each test, so no destination or job file carries over from
// one to the next.
class StrandkeepRunTest : public ::testing::Test {
protected:
    // The child's `out` and `err` land directly in `temp`, beside job.json, so tests must not use
    // these names for their own files.
    Outcome run(std::vector<std::string> args) { return Harness(temp.path(), std::move(args)).wait(); }

    // A job file for `dest` with the given sources (path, alias).
    std::string job_file(const fs::path& dest, const std::vector<std::pair<fs::path, std::string>>& sources,
                         int retention_days = 90) {
        // A braced list of pairs that each begin with a string becomes a JSON object. `sources` is
        // created as an array explicitly, so a job without sources still has `[]` there.
        nlohmann::json job = {{"id", JOB_ID}, {"name", "Documents"}, {"destination", dest.string()},
                              {"retention_days", retention_days}, {"sources", nlohmann::json::array()}};
        for (const auto& [path, alias] : sources) {
            job["sources"].push_back({{"path", path.string()}, {"alias", alias}});
        }
        // One fixed name: a second call replaces the first job, and a path returned earlier then
        // leads to the new one.
        const fs::path file = temp / "job.json";
        write_file(file, job.dump(2));
        return file.string();
    }

    TempDir temp;
};

TEST_F(StrandkeepRunTest, DesignateVerifyAndBackUpRoundTrip) {
    // Not even the parent `disk` exists yet, so designating has to create both levels.
    const fs::path dest = temp / "disk" / "backup";
    write_file(temp / "docs" / "a.txt", "first");
    write_file(temp / "docs" / "sub" / "b.txt", "second");

    const Outcome designated = run({"designate", dest.string(), JOB_ID, "Documents"});
    EXPECT_EQ(designated.exit_code, 0) << designated.out << designated.err;
    EXPECT_TRUE(fs::exists(dest / "_strandkeep.json"));

    const Outcome verified = run({"verify", dest.string(), JOB_ID});
    EXPECT_EQ(verified.exit_code, 0);
    EXPECT_EQ(verified.out, "ok\n");

    // An old archive day goes by age first; the run then copies both files.
    write_file(dest / "_archive" / "2001-01-01" / "Docs" / "old.txt", "old");
    const std::string job = job_file(dest, {{temp / "docs", "Docs"}}, 30);
    // Without `--day` the run takes the current day, and 2001 is far beyond the 30 days kept.
    const Outcome first = run({"backup", job});
    EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
    EXPECT_EQ(first.out.substr(0, first.out.find('\n')), "Pruned archive 2001-01-01 (1 files, 3 B) - freed 3 B");
    // 11 B is "first" (5) plus "second" (6); the pruned file's 3 B are not part of it.
    EXPECT_NE(first.out.find("Backup finished: 2 files scanned / 11 B copied - new 2, updated 0, archived 0, "
                             "unchanged 0, failed 0 - "),
              std::string::npos)
        << first.out;
    EXPECT_EQ(read_file(dest / "Docs" / "sub" / "b.txt"), "second");
    EXPECT_FALSE(fs::exists(dest / "_archive" / "2001-01-01"));
    // The engine's lines reach standard error in the log file's layout.
    EXPECT_TRUE(std::regex_search(first.err, std::regex(R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO    )"
                                                        R"(backup_engine: Backup finished: 2 files scanned)")))
        << first.err;

    // A changed file: the old version goes to the day named on the command line.
    write_file(temp / "docs" / "a.txt", "changed, and longer");
    // The job file is used again unchanged. The new text has 19 bytes against 5, so the change
    // shows in the size as well as in the time.
    const Outcome second = run({"backup", job, "--day", "2026-02-28"});
    EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
    EXPECT_EQ(read_file(dest / "_archive" / "2026-02-28" / "Docs" / "a.txt"), "first");
    EXPECT_EQ(read_file(dest / "Docs" / "a.txt"), "changed, and longer");
}

TEST_F(StrandkeepRunTest, AnotherJobsFolderIsRefusedAndLeftAlone) {
    const fs::path dest = temp / "backup";
    ASSERT_EQ(run({"designate", dest.string(), "job-ffffffffffff", "Photos"}).exit_code, 0);
    // Kept to show at the end that verifying, designating and backing up all left the marker as it
    // was.
    const std::string marker = read_file(dest / "_strandkeep.json");
    write_file(temp / "docs" / "a.txt", "data");

    const Outcome verified = run({"verify", dest.string(), JOB_ID});
    EXPECT_EQ(verified.exit_code, 1);
    EXPECT_EQ(verified.out, "job_mismatch\nThis folder belongs to a different backup job.\n"
                            "It was set up for \u201cPhotos\u201d. Choose another folder, or use a subfolder of this one.\n");

    const Outcome redesignated = run({"designate", dest.string(), JOB_ID});
    EXPECT_EQ(redesignated.exit_code, 1);
    EXPECT_EQ(redesignated.out, "This folder is already used by a different backup job.\n"
                                "It belongs to \u201cPhotos\u201d. Choose an empty folder instead.\n");

    const Outcome backup = run({"backup", job_file(dest, {{temp / "docs", "Docs"}})});
    // 2 means that the run never began; 1 is left for runs that began and had failures.
    EXPECT_EQ(backup.exit_code, 2);
    EXPECT_EQ(backup.out, "Backup did not run: This folder belongs to a different backup job.\n");
    EXPECT_FALSE(fs::exists(dest / "Docs"));
    EXPECT_EQ(read_file(dest / "_strandkeep.json"), marker);
}

TEST_F(StrandkeepRunTest, OutcomesMapToExitCodes) {
    const fs::path dest = temp / "backup";
    ASSERT_EQ(run({"designate", dest.string(), JOB_ID}).exit_code, 0);
    write_file(temp / "docs" / "a.txt", "data");

    // Unplugged disk: blocked, and the destination is not re-created.
    const fs::path unplugged = temp / "unplugged" / "backup";
    const Outcome blocked = run({"backup", job_file(unplugged, {{temp / "docs", "Docs"}})});
    EXPECT_EQ(blocked.exit_code, 2);
    EXPECT_EQ(blocked.out, "Backup did not run: The backup disk is not connected.\n");
    // Creating the missing parent would put a backup on whatever disk holds the empty mount point.
    EXPECT_FALSE(fs::exists(temp / "unplugged"));

    // A source that is not there: partial, with the failure listed.
    const Outcome partial = run({"backup", job_file(dest, {{temp / "docs", "Docs"}, {temp / "gone", "Gone"}})});
    EXPECT_EQ(partial.exit_code, 1);
    // The leading line break requires the failure to begin a line of its own.
    EXPECT_NE(partial.out.find("\n" + (temp / "gone").string() + ": source folder is not available\n"),
              std::string::npos)
        << partial.out;
    EXPECT_EQ(read_file(dest / "Docs" / "a.txt"), "data");

    // Designating a file fails with the message and the how-line.
    write_file(temp / "a-file", "x");
    const Outcome not_a_folder = run({"designate", (temp / "a-file").string(), JOB_ID});
    EXPECT_EQ(not_a_folder.exit_code, 1);
    // `rfind` from position 0 is a test for a prefix; more text may follow the two lines.
    EXPECT_EQ(not_a_folder.out.rfind("The folder could not be created.\nCheck the path and your permissions.", 0), 0u)
        << not_a_folder.out;
}

TEST_F(StrandkeepRunTest, VersionsAreListedAndRestoredAsOfADay) {
    const fs::path dest = temp / "backup";
    ASSERT_EQ(run({"designate", dest.string(), JOB_ID}).exit_code, 0);
    const std::string job = job_file(dest, {{temp / "docs", "Docs"}});
    write_file(temp / "docs" / "r" / "q3.txt", "one");
    ASSERT_EQ(run({"backup", job, "--day", "2026-03-01"}).exit_code, 0);
    write_file(temp / "docs" / "r" / "q3.txt", "two!");
    ASSERT_EQ(run({"backup", job, "--day", "2026-03-02"}).exit_code, 0);

    // The full path inside the source and the alias form name the same file.
    for (const std::string& path : {(temp / "docs" / "r" / "q3.txt").string(), std::string("Docs/r/q3.txt")}) {
        const Outcome listed = run({"versions", job, path});
        EXPECT_EQ(listed.exit_code, 0) << listed.out << listed.err;
        std::vector<std::string> lines;
        std::istringstream out(listed.out);
        for (std::string line; std::getline(out, line);) {
            lines.push_back(line);
        }
        ASSERT_EQ(lines.size(), 2u) << listed.out;
        // Day, number and size, divided by tabs: "two!" has 4 bytes.
        EXPECT_EQ(lines[0].rfind("latest\t1\t4\t", 0), 0u) << lines[0];
        // "one" (3 bytes) is listed under the day it was replaced, 2026-03-02, and not under the
        // day it was saved.
        EXPECT_EQ(lines[1].rfind("2026-03-02\t1\t3\t", 0), 0u) << lines[1];
        EXPECT_NE(lines[1].find((fs::path("_archive") / "2026-03-02" / "Docs" / "r" / "q3.txt").string()),
                  std::string::npos);
    }
    EXPECT_EQ(run({"versions", job, "Docs/r/none.txt"}).exit_code, 1);

    // The version archived on 2026-03-02 was still the current one when 2026-03-01 ended, so "one"
    // comes back. The last part of the key, `r`, becomes a folder inside the target.
    const Outcome restored = run({"restore", job, "Docs/r", "--day", "2026-03-01", "--to", (temp / "restored").string()});
    EXPECT_EQ(restored.exit_code, 0) << restored.out << restored.err;
    EXPECT_EQ(read_file(temp / "restored" / "r" / "q3.txt"), "one");
    EXPECT_EQ(restored.out, "Restored 1 files, 0 already as they were, 0 failed.\n");

    // A path under none of the job's sources counts as bad usage (64), unlike a file inside a
    // source that has no versions (1).
    const Outcome outside = run({"versions", job, (temp / "elsewhere.txt").string()});
    EXPECT_EQ(outside.exit_code, 64);
    // `docs` was never designated, so the destination is refused although the key is well formed.
    // This call also overwrites the file that `job` names, so it has to come last.
    const Outcome not_this_job = run({"versions", job_file(temp / "docs", {{temp / "docs", "Docs"}}), "Docs/r"});
    EXPECT_EQ(not_this_job.exit_code, 2);
}

TEST_F(StrandkeepRunTest, BadUsageIsRefusedWithTheUsageText) {
    write_file(temp / "not-a-job.json", "[1, 2]");
    write_file(temp / "job.json", "{}");
    // Among them: no command, missing operands, a day the calendar lacks (30 February), an option
    // without its value, an unknown option, and a job file that is absent or holds an array.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"restore"},
        {"verify", "only-one"},
        {"designate"},
        {"backup"},
        {"backup", (temp / "job.json").string(), "--day", "2026-02-30"},
        {"backup", (temp / "job.json").string(), "--day"},
        {"backup", (temp / "job.json").string(), "--fast"},
        {"backup", (temp / "missing.json").string()},
        {"backup", (temp / "not-a-job.json").string()},
        {"versions", (temp / "job.json").string()},
        {"restore", (temp / "job.json").string(), "Docs", "--day", "2026-02-30", "--to", "out"},
        {"restore", (temp / "job.json").string(), "Docs", "--day", "2026-02-01"},
        {"restore", (temp / "job.json").string(), "--day", "2026-02-01", "--to", "out"},
    };
    for (const auto& args : cases) {
        const Outcome outcome = run(args);
        std::string joined;
        for (const auto& arg : args) {
            joined += arg + " ";
        }
        EXPECT_EQ(outcome.exit_code, 64) << joined;
        // Complaints go to standard error, so a script reading the output never takes them for
        // results.
        EXPECT_TRUE(outcome.out.empty()) << joined << outcome.out;
        EXPECT_FALSE(outcome.err.empty()) << joined;
    }
    // The usage text covers the other commands too, whichever one was called wrongly.
    EXPECT_NE(run({"restore"}).err.find("strandkeep-run backup JOB_FILE [--day YYYY-MM-DD]"), std::string::npos);
}

TEST_F(StrandkeepRunTest, InterruptStopsTheRunAfterTheCurrentFile) {
    const fs::path dest = temp / "backup";
    ASSERT_EQ(run({"designate", dest.string(), JOB_ID}).exit_code, 0);
    // Enough files that copying should still be going on when the signal arrives; the last check
    // depends on it.
    constexpr int FILES = 4000;
    for (int i = 0; i < FILES; ++i) {
        write_file(temp / "docs" / ("f" + std::to_string(i) + ".txt"), std::string(64, 'x'));
    }
    Harness harness(temp.path(), {"backup", job_file(dest, {{temp / "docs", "Docs"}})});
    // Wait until the copy phase has begun, then interrupt as a user at the terminal would.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The folder `Docs` appears once copying has begun. The limit ends the loop even if the child
    // fails before that, and the checks below then report it.
    while (!fs::exists(dest / "Docs") && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    harness.signal(SIGINT);
    const Outcome outcome = harness.wait();

    // A child killed outright by SIGINT would give -1, so 3 also shows that the program caught the
    // signal and ended in its own way.
    EXPECT_EQ(outcome.exit_code, 3) << outcome.out << outcome.err;
    EXPECT_NE(outcome.err.find("The backup was stopped by the user before it finished."), std::string::npos);
    std::size_t copied = 0;
    for (const auto& entry : fs::directory_iterator(dest / "Docs")) {
        // A leftover with this extension would be a copy broken off halfway.
        EXPECT_NE(entry.path().extension(), ".sktmp");
        ++copied;
    }
    EXPECT_LT(copied, static_cast<std::size_t>(FILES));
}

}  // namespace
#endif
