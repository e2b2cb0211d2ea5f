// The versions of a job's files as real backup runs leave them in the destination, and restores
// out of it.
#include "core/versions.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path_text.h"
#include "core/backup_engine.h"
#include "core/layout.h"
#include "support/test_support.h"

using namespace strandkeep;
namespace fs = std::filesystem;
using testkit::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

constexpr const char* JOB_ID = "job-0123456789ab";
// Handed to each restore in place of the clock, since it becomes part of the name of a file kept
// aside.
constexpr const char* TODAY = "2026-12-15";

// Builds a destination by real engine runs on invented days, then reads it through a `History`. A
// run that replaces or removes a file moves the old copy to the archive folder of its own day, so
// a version's day is the day it stopped being current, not the day it was saved. The expected
// lists below all follow from this.
class Versions : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(source);
        fs::create_directories(dest);
        // A fatal failure in SetUp keeps GoogleTest from running the test body on a destination
        // that was not set up.
        ASSERT_TRUE(destination::designate(dest, JOB_ID, "Office").ok());
    }

    // Gives a new value at each call, so a test can change the alias, id or destination of its
    // copy without touching the others.
    Job job() const {
        Job job;
        job.id = JOB_ID;
        job.name = "Office";
        job.destination = path_text::to_text(dest);
        // The alias differs from the folder's name, Documents. Keys begin with the alias, so
        // confusing the two would show.
        job.sources = {{path_text::to_text(source), "Docs"}};
        return job;
    }

    // Writes the source file and backs up as a run of `day` would.
    void save_and_back_up(const std::string& relative, const std::string& content, const std::string& day) {
        // Tests give each successive content another length, so versions differ in size even if
        // two writes get the same time.
        testkit::write_file(source / relative, content);
        back_up(day);
    }
    void back_up(const std::string& day) {
        // `day` stands in for today and names the archive folder for what this run displaces. Days
        // should be passed in rising order, as real runs would come.
        const auto [stats, check] = backup_engine::run(job(), {}, {}, day);
        ASSERT_TRUE(check.ok()) << check.message;
        ASSERT_EQ(stats.failed, 0);
    }

    // "day#number=content" for each version, as the listing gives them.
    std::vector<std::string> described(const std::vector<versions::Version>& found) const {
        std::vector<std::string> lines;
        for (const auto& version : found) {
            // The content is read through `version.file`, so a match shows that the entry leads to
            // the right bytes and not just that it has the right label. A trailing " ?" marks a
            // name with two readings, as in "2026-12-01#2=r22 ?".
            lines.push_back((version.is_latest() ? std::string("latest") : version.day) + "#" +
                            std::to_string(version.number) + "=" + testkit::read_file(version.file) +
                            (version.ambiguous ? " ?" : ""));
        }
        return lines;
    }

    // Must stay declared before the two paths, which are initialised from it in order of
    // declaration.
    TempDir temp;
    fs::path source = temp / "Documents";
    fs::path dest = temp / "backup";
};

TEST(Layout, NumberedNamesReadBackToTheirBaseName) {
    const std::vector<std::string> names = {"report.docx", "archive.tar.gz", ".bashrc", "README", "...", "a.",
                                            "x (3)", "two  (2) spaces.txt", "(2)", "é (2).txt"};
    for (const auto& name : names) {
        // Numbers begin at 2 because the first version of a day keeps its plain name. A base such
        // as "x (3)" must lose only the number that was added and keep its own.
        for (int n : {2, 10, 123}) {
            const std::string numbered = layout::numbered_name(name, n);
            const auto read = layout::read_numbered_name(numbered);
            ASSERT_TRUE(read) << numbered;
            EXPECT_EQ(read->first, name) << numbered;
            EXPECT_EQ(read->second, n) << numbered;
        }
    }
    // Only the exact spelling that numbering produces may be read back: not 1, a leading zero, a
    // sign, a missing space or bracket, or a number too large for an int. Such names belong to
    // files of their own.
    for (const char* plain : {"report.docx", "report (1).docx", "report (02).docx", "report (x).docx", "report (2",
                              "report(2).docx", "report (-2).docx", "report (99999999999).docx"}) {
        EXPECT_FALSE(layout::read_numbered_name(plain)) << plain;
    }
}

TEST_F(Versions, EveryVersionAcrossDaysNewestFirst) {
    save_and_back_up("Reports/q3.xlsx", "v1", "2026-11-30");
    save_and_back_up("Reports/q3.xlsx", "v22", "2026-12-01");
    save_and_back_up("Reports/q3.xlsx", "v333", "2026-12-01");  // second version of that day
    save_and_back_up("Reports/q3.xlsx", "v4444", "2026-12-03");
    const versions::History history(job());
    ASSERT_TRUE(history.ok()) << history.check().message;
    // 2026-11-30 is absent because that run only copied a new file and displaced nothing.
    EXPECT_THAT(history.days(), ElementsAre("2026-12-03", "2026-12-01"));
    const auto found = history.versions("Docs/Reports/q3.xlsx");
    // The first run of 2026-12-01 archived v1 and the second v22, which became number 2 of that
    // day; v333 gave way on 2026-12-03. Within a day the higher number is the newer one.
    EXPECT_THAT(described(found),
                ElementsAre("latest#1=v4444", "2026-12-03#1=v333", "2026-12-01#2=v22", "2026-12-01#1=v1"));
    // Index 1 is v333, with 4 bytes.
    EXPECT_EQ(found[1].size, 4);
    EXPECT_THAT(history.versions("Docs/Reports/missing.xlsx"), IsEmpty());
}

TEST_F(Versions, ADeletedFileIsBrowsedAndFoundFromTheArchive) {
    testkit::write_file(source / "Reports/keep.txt", "keep");
    save_and_back_up("Reports/gone.txt", "old", "2026-12-01");
    fs::remove(source / "Reports/gone.txt");
    // With the source file gone, this run moves the destination's copy to the archive.
    back_up("2026-12-02");
    const versions::History history(job());
    // No "latest" entry: the archived copy is all there is.
    EXPECT_THAT(described(history.versions("Docs/Reports/gone.txt")), ElementsAre("2026-12-02#1=old"));

    // A folder's listing joins the current files with the archived ones, ordered by name;
    // `in_latest` tells them apart.
    const auto entries = history.list("Docs/Reports");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "gone.txt");
    EXPECT_FALSE(entries[0].in_latest);
    EXPECT_EQ(entries[1].name, "keep.txt");
    EXPECT_TRUE(entries[1].in_latest);

    const auto found = history.search("GONE");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].key, "Docs/Reports/gone.txt");
    EXPECT_FALSE(found[0].in_latest);
}

TEST_F(Versions, ASourcesEarlierAliasIsListedAndSearched) {
    save_and_back_up("a.txt", "1", "2026-12-01");
    Job renamed = job();
    renamed.sources[0].alias = "Papers";
    // The same source folder is now backed up under Papers, and no source of the job is called
    // Docs any more.
    const auto [stats, check] = backup_engine::run(renamed, {}, {}, "2026-12-02");
    ASSERT_TRUE(check.ok());
    const versions::History history(renamed);
    // The empty key stands for the top level, where the entries are aliases.
    const auto top = history.list("");
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].name, "Docs");
    EXPECT_FALSE(top[0].in_latest);
    EXPECT_EQ(top[1].name, "Papers");
    EXPECT_TRUE(top[1].in_latest);
    const auto found = history.search("a.txt");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].key, "Docs/a.txt");
    EXPECT_FALSE(found[0].in_latest);
    EXPECT_EQ(found[1].key, "Papers/a.txt");
}

TEST_F(Versions, ANumberedNameThatIsAlsoAFileOfItsOwnHasBothReadings) {
    save_and_back_up("report.docx", "r1", "2026-11-30");
    save_and_back_up("report.docx", "r22", "2026-12-01");
    save_and_back_up("report.docx", "r333", "2026-12-01");  // archived as "report (2).docx"
    const versions::History before(job());
    EXPECT_THAT(described(before.versions("Docs/report.docx")),
                ElementsAre("latest#1=r333", "2026-12-01#2=r22", "2026-12-01#1=r1"));
    // While no file of that name exists in its own right, the archived "report (2).docx" counts as
    // a version of report.docx and gets no entry.
    ASSERT_EQ(before.list("Docs").size(), 1u);

    testkit::write_file(source / "report (2).docx", "own");
    back_up("2026-12-02");
    const versions::History history(job());
    // The archived copy may now be the second version of report.docx or the first of "report
    // (2).docx". It is listed under both keys and marked, since its name alone cannot decide.
    EXPECT_THAT(described(history.versions("Docs/report.docx")),
                ElementsAre("latest#1=r333", "2026-12-01#2=r22 ?", "2026-12-01#1=r1"));
    EXPECT_THAT(described(history.versions("Docs/report (2).docx")),
                ElementsAre("latest#1=own ?", "2026-12-01#1=r22 ?"));
    const auto entries = history.list("Docs");
    ASSERT_EQ(entries.size(), 2u);
    // The space sorts before the dot.
    EXPECT_EQ(entries[0].name, "report (2).docx");
    EXPECT_EQ(entries[1].name, "report.docx");
}

TEST_F(Versions, RestoreKeepsAFileInTheWayAndLeavesAnIdenticalOneAlone) {
    save_and_back_up("Reports/q3.xlsx", "old", "2026-12-01");
    save_and_back_up("Reports/q3.xlsx", "newer", "2026-12-02");
    const versions::History history(job());
    const auto found = history.versions("Docs/Reports/q3.xlsx");
    ASSERT_EQ(found.size(), 2u);
    // The key leads back through the alias to the source folder. The result is an optional, empty
    // when there is no such place.
    const fs::path original = *history.original_path("Docs/Reports/q3.xlsx");
    EXPECT_EQ(original, source / "Reports" / "q3.xlsx");

    // `found[1]` is "old", while the source still holds "newer", which must be moved out of the
    // way and not overwritten.
    const auto report = history.restore(found[1], original, TODAY);
    EXPECT_EQ(report.restored, 1);
    EXPECT_THAT(report.failures, IsEmpty());
    EXPECT_EQ(testkit::read_file(original), "old");
    const fs::path aside = source / "Reports" / "q3 (before restore 2026-12-15).xlsx";
    EXPECT_THAT(report.kept_aside, ElementsAre(aside));
    EXPECT_EQ(testkit::read_file(aside), "newer");

    // The target already equals the version, so nothing is written and no further copy is kept
    // aside.
    const auto again = history.restore(found[1], original, TODAY);  // already as it was
    EXPECT_EQ(again.unchanged, 1);
    EXPECT_EQ(again.restored, 0);

    // Now "old" is in the way, and the plain aside name still holds "newer" from the first
    // restore, so a number is added to the new one.
    const auto third = history.restore(found[0], original, TODAY);  // the aside name is taken
    EXPECT_THAT(third.kept_aside, ElementsAre(source / "Reports" / "q3 (before restore 2026-12-15) (2).xlsx"));
    EXPECT_EQ(testkit::read_file(original), "newer");
}

TEST_F(Versions, RestoreLeavesTheUsersOwnFilesNamedLikeAnUnfinishedCopy) {
    save_and_back_up("q3.xlsx", "kept", "2026-12-01");
    const versions::History history(job());
    const auto found = history.versions("Docs/q3.xlsx");
    ASSERT_EQ(found.size(), 1u);
    const fs::path to = temp / "restored";
    // Exactly the target's name with the engine's suffix for unfinished copies, so the restore has
    // to pick another temporary name.
    const fs::path own = to / (std::string("q3.xlsx") + std::string(backup_engine::TEMP_SUFFIX));
    testkit::write_file(own, "the user's own file");

    const auto report = history.restore(found[0], to / "q3.xlsx", TODAY);
    EXPECT_EQ(report.restored, 1);
    EXPECT_EQ(testkit::read_file(to / "q3.xlsx"), "kept");
    EXPECT_EQ(testkit::read_file(own), "the user's own file");
    EXPECT_EQ(std::distance(fs::directory_iterator(to), fs::directory_iterator()), 2);  // no unfinished copy left
}

TEST_F(Versions, RestoreNeverWritesIntoTheDestination) {
    save_and_back_up("a.txt", "1", "2026-12-01");
    const versions::History history(job());
    const auto found = history.versions("Docs/a.txt");
    ASSERT_EQ(found.size(), 1u);
    // An existing backup file, a folder that does not exist yet, and a path with ".." that still
    // ends inside the destination.
    for (const fs::path& target : {dest / "Docs" / "a.txt", dest / "elsewhere" / "a.txt", dest / "x" / ".." / "b.txt"}) {
        const auto report = history.restore(found[0], target, TODAY);
        ASSERT_EQ(report.failures.size(), 1u) << target;
        EXPECT_THAT(report.failures[0].second, ::testing::HasSubstr("never writes into the backup folder"));
    }
    // The refusal comes before any parent folder is created.
    EXPECT_FALSE(fs::exists(dest / "elsewhere"));
    EXPECT_FALSE(fs::exists(dest / "b.txt"));
}

TEST_F(Versions, AFolderIsRestoredAsItWasAtTheEndOfADay) {
    testkit::write_file(source / "P/changed.txt", "c1");
    testkit::write_file(source / "P/deleted-later.txt", "d1");
    testkit::write_file(source / "P/deleted-before.txt", "b1");
    testkit::write_file(source / "P/sub/same.txt", "s1");
    back_up("2026-12-01");
    // The run of 2026-12-02 archives this file, so by the end of that day it is gone.
    fs::remove(source / "P/deleted-before.txt");
    back_up("2026-12-02");
    // The end of 2026-12-02: what follows changes things.
    save_and_back_up("P/changed.txt", "c22", "2026-12-03");
    save_and_back_up("P/changed.txt", "c333", "2026-12-03");
    fs::remove(source / "P/deleted-later.txt");
    testkit::write_file(source / "P/added.txt", "a1");
    back_up("2026-12-04");

    const versions::History history(job());
    const fs::path to = temp / "restored";
    // For each path the oldest version archived after the day is taken, or else the current file.
    // changed.txt was archived twice on 2026-12-03, and number 1, "c1", is the older;
    // deleted-later.txt comes from 2026-12-04; same.txt is still current.
    const auto report = history.restore_as_of("Docs/P", "2026-12-02", to, TODAY);
    EXPECT_THAT(report.failures, IsEmpty());
    EXPECT_EQ(report.restored, 4);
    EXPECT_EQ(testkit::read_file(to / "P/changed.txt"), "c1");
    EXPECT_EQ(testkit::read_file(to / "P/deleted-later.txt"), "d1");
    EXPECT_EQ(testkit::read_file(to / "P/sub/same.txt"), "s1");
    // The current copy of added.txt bears no record of the day it first arrived, so it is restored
    // too and makes the fourth file.
    EXPECT_EQ(testkit::read_file(to / "P/added.txt"), "a1");  // cannot be told apart
    EXPECT_FALSE(fs::exists(to / "P/deleted-before.txt"));

    // Versions archived on 2026-12-03 itself were replaced before that day ended, and none came
    // later, so the current "c333" is right. A single file goes directly into the target folder.
    const auto one_file = history.restore_as_of("Docs/P/changed.txt", "2026-12-03", temp / "one", TODAY);
    EXPECT_EQ(one_file.restored, 1);
    EXPECT_EQ(testkit::read_file(temp / "one" / "changed.txt"), "c333");
}

TEST_F(Versions, PathsBeyondTheOldWindowsLimitAreListedAndRestored) {
    std::string deep;
    // Six names of 50 characters, each with its slash, make 306, and "long.txt" brings it to 314.
    // That is beyond the 260 of the classic Windows limit, while each name alone stays within what
    // file systems allow.
    for (int i = 0; i < 6; ++i) {
        deep += std::string(50, static_cast<char>('a' + i)) + "/";
    }
    const std::string relative = deep + "long.txt";  // over 300 characters below the source
    save_and_back_up(relative, "first", "2026-12-01");
    save_and_back_up(relative, "second!", "2026-12-02");
    const versions::History history(job());
    const auto found = history.versions("Docs/" + relative);
    EXPECT_THAT(described(found), ElementsAre("latest#1=second!", "2026-12-02#1=first"));
    // The first 50 characters are the topmost folder without its slash, so restoring it rebuilds
    // the whole chain below `out`.
    const auto report = history.restore_as_of("Docs/" + deep.substr(0, 50), "2026-12-01", temp / "out", TODAY);
    EXPECT_THAT(report.failures, IsEmpty());
    EXPECT_EQ(report.restored, 1);
    EXPECT_EQ(testkit::read_file(temp / "out" / path_text::from_text(relative)), "first");
}

#ifdef _WIN32
TEST_F(Versions, AFileOpenInAnotherProgramIsNotRestoredAndStaysAsItIs) {
    save_and_back_up("a.txt", "old", "2026-12-01");
    save_and_back_up("a.txt", "newer", "2026-12-02");
    const versions::History history(job());
    const auto found = history.versions("Docs/a.txt");
    ASSERT_EQ(found.size(), 2u);
    // As an office program holds a document: no sharing of delete, so it cannot be renamed.
    const fs::path original = source / "a.txt";
    HANDLE held = CreateFileW(original.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const auto report = history.restore(found[1], original, TODAY);
    // Closed before the checks, because a failing ASSERT leaves the test at once and would keep
    // the file held.
    CloseHandle(held);
    ASSERT_EQ(report.failures.size(), 1u);
    EXPECT_THAT(report.failures[0].second, ::testing::HasSubstr("is it open in another program?"));
    EXPECT_EQ(report.restored, 0);
    EXPECT_EQ(testkit::read_file(original), "newer");
    EXPECT_EQ(std::distance(fs::directory_iterator(source), fs::directory_iterator()), 1);  // nothing left over
}
#endif

TEST_F(Versions, ADestinationThatIsNotThisJobsIsRefused) {
    save_and_back_up("a.txt", "1", "2026-12-01");
    Job other = job();
    other.id = "job-ba9876543210";
    // A refused destination does not throw: the object keeps the reason in `check()`, lookups come
    // back empty, and a restore reports one failure.
    const versions::History history(other);
    EXPECT_FALSE(history.ok());
    EXPECT_EQ(history.check().code, destination::Code::job_mismatch);
    EXPECT_THAT(history.versions("Docs/a.txt"), IsEmpty());
    EXPECT_THAT(history.restore_as_of("Docs", "2026-12-01", temp / "out", TODAY).failures, ::testing::SizeIs(1));
    EXPECT_FALSE(fs::exists(temp / "out"));

    Job unplugged = job();
    unplugged.destination = path_text::to_text(temp / "not-connected");
    // A destination that is not there has a code of its own, apart from one that belongs to
    // another job.
    EXPECT_EQ(versions::History(unplugged).check().code, destination::Code::missing_path);
}

TEST_F(Versions, KeysCannotLeaveTheFolderTheyName) {
    save_and_back_up("a.txt", "1", "2026-12-01");
    save_and_back_up("a.txt", "22", "2026-12-02");
    // Lies beside the destination, so a key followed blindly through ".." would reach a real file.
    testkit::write_file(temp / "secret.txt", "s");
    const versions::History history(job());
    // Several of these would lead to existing files if simply joined to the destination, the
    // archived a.txt among them. Keys must be in their one plain form, without empty, "." or ".."
    // parts.
    for (const char* key : {"../secret.txt", "Docs/../../secret.txt", "Docs/./a.txt", "", "Docs//a.txt",
                            "_archive/2026-12-02/Docs/a.txt"}) {
        EXPECT_THAT(history.versions(key), IsEmpty()) << key;
    }
    // `key_of` is the lenient side: it takes text as a user types it, drops doubled and trailing
    // slashes, and turns a full path inside a source into its alias form, whether or not the file
    // exists. What leaves the source gives no key.
    EXPECT_EQ(history.key_of("Docs//a.txt/"), "Docs/a.txt");
    EXPECT_EQ(history.key_of(path_text::to_text(source / "x" / "y.txt")), "Docs/x/y.txt");
    EXPECT_EQ(history.key_of(path_text::to_text(temp / "secret.txt")), std::nullopt);
    EXPECT_EQ(history.key_of("Docs/../secret.txt"), std::nullopt);
}

}  // namespace
