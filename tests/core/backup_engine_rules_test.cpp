// The engine's rules that need no whole run: default exclusions, containment, long paths,
// change detection, durations, archive names, and a copy that fails halfway.
#include "core/backup_engine.h"

#include <sys/stat.h>

#include <tuple>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "base/path_text.h"
#include "core/backup_engine_testing.h"
#include "core/destination.h"
#include "support/test_support.h"

using namespace strandkeep;
using namespace strandkeep::backup_engine;
namespace fs = std::filesystem;
using testkit::TempDir;

namespace {

// The default patterns; the wildcard rules themselves are tested with `patterns`.
TEST(BackupEngineRules, DefaultExclusions) {
    const std::vector<std::string> defaults(DEFAULT_EXCLUDES.begin(), DEFAULT_EXCLUDES.end());
    // Rows hold the file name, its path relative to the source and the expected verdict. The last
    // two guard against patterns that reach too far: notes.TMP is excluded for its extension,
    // while a file called just tmp is kept.
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        // Without regard to case, by name or by relative path.
        {"Thumbs.db", "a/Thumbs.db", true},
        {"THUMBS.DB", "THUMBS.DB", true},
        {"~$report.docx", "x/~$report.docx", true},
        {"notes.TMP", "notes.TMP", true},
        {"half.sktmp", "d/half.sktmp", true},
        {"node_modules", "web/node_modules", true},
        {"$RECYCLE.BIN", "$RECYCLE.BIN", true},
        {"report.docx", "x/report.docx", false},
        {"tmp", "tmp", false},
    };
    for (const auto& [name, relative, excluded] : cases) {
        EXPECT_EQ(_excluded(name, relative, defaults), excluded) << relative;
    }
    EXPECT_EQ(DEFAULT_EXCLUDES.size(), 14u);
    // Ties the pattern to the suffix that copies give their temporary files: if one changed
    // without the other, half-written files found in a source would be backed up.
    EXPECT_EQ(DEFAULT_EXCLUDES[5], "*" + std::string(TEMP_SUFFIX));
}

// A path counts as inside itself, and `..`, doubled and trailing separators are resolved before
// the comparison. Comparing plain text prefixes would wrongly put /data2 inside /data, and
// /data/../other too.
TEST(BackupEngineRules, IsInsideComparesWholeComponents) {
    struct Case {
        const char* child;
        const char* parent;
        bool inside;
    };
#ifdef _WIN32
    const Case cases[] = {
        {"C:\\data", "C:\\data", true},
        {"C:\\data\\", "C:\\data", true},
        {"C:\\data\\x\\y", "C:\\data", true},
        {"C:/data/x/../y", "C:\\data\\\\", true},
        {"C:\\data2", "C:\\data", false},
        {"C:\\data", "C:\\data\\x", false},
        {"C:\\data\\..\\other", "C:\\data", false},
        // Drive, share and every component compare without regard to case.
        {"c:\\DATA\\x", "C:\\data", true},
        {"C:\\Daten\\Übersicht", "c:\\daten\\übersicht", true},
        {"\\\\Server\\Share\\x", "\\\\server\\share", true},
        // Other drives and shares are never inside one another.
        {"D:\\data\\x", "C:\\data", false},
        {"\\\\server\\other\\x", "\\\\server\\share", false},
        {"\\\\server\\share\\x", "C:\\", false},
    };
#else
    const Case cases[] = {
        {"/data", "/data", true},
        {"/data/", "/data", true},
        {"/data/x/y", "/data", true},
        {"/data/x/../y", "/data//", true},
        {"/data2", "/data", false},
        {"/data", "/data/x", false},
        {"/Data/x", "/data", false},  // exact on this system
        {"/data/../other", "/data", false},
    };
#endif
    for (const auto& c : cases) {
        EXPECT_EQ(_is_inside(path_text::from_text(c.child), path_text::from_text(c.parent)), c.inside)
            << c.child << " in " << c.parent;
    }
}

TEST(BackupEngineRules, LongPathPrefixFromTheThreshold) {
    const std::wstring drive = L"C:\\";
    // The drive takes three characters, so 236 letters make 239, which is left alone; 237 letters
    // make 240, the first length that gets the prefix.
    const std::wstring at_239 = drive + std::wstring(239 - drive.size(), L'a');
    const std::wstring at_240 = drive + std::wstring(240 - drive.size(), L'a');
    EXPECT_EQ(file_io::long_path_text(at_239), at_239);
    EXPECT_EQ(file_io::long_path_text(at_240), L"\\\\?\\" + at_240);
    // A share path needs the UNC form, in which its two leading backslashes give way to the
    // prefix. With 15 characters before the 230 letters it is 245 long, past the threshold.
    const std::wstring share = L"\\\\server\\share\\" + std::wstring(230, L'b');
    EXPECT_EQ(file_io::long_path_text(share), L"\\\\?\\UNC\\server\\share\\" + std::wstring(230, L'b'));
    // Text that already has the prefix comes back unchanged, so converting twice does not stack
    // prefixes.
    const std::wstring prefixed = L"\\\\?\\" + at_240;
    EXPECT_EQ(file_io::long_path_text(prefixed), prefixed);
#ifdef _WIN32
    // long_path makes the path absolute first.
    EXPECT_EQ(long_path("C:\\some\\where"), fs::path("C:\\some\\where"));
    const fs::path deep = fs::current_path() / std::string(240, 'd');
    EXPECT_EQ(long_path(deep.lexically_relative(fs::current_path())), fs::path(L"\\\\?\\" + deep.wstring()));
#else
    EXPECT_EQ(long_path("/some/where"), fs::path("/some/where"));  // unchanged off Windows
#endif
}

TEST(BackupEngineRules, SameFileWithinTwoSeconds) {
    // Near 1.7 billion a double still resolves less than a microsecond, so differences of 2.0 and
    // 2.001 seconds are told apart. The limit of two seconds itself still counts as the same.
    const double t = 1'700'000'000.0;
    EXPECT_TRUE(_same_file({10, t}, {10, t + 2.0}));
    EXPECT_TRUE(_same_file({10, t + 2.0}, {10, t}));
    EXPECT_FALSE(_same_file({10, t}, {10, t + 2.001}));
    EXPECT_FALSE(_same_file({10, t + 2.001}, {10, t}));  // a source older than its copy
    EXPECT_FALSE(_same_file({10, t}, {11, t}));
}

// Fractions are cut off, not rounded, and minutes are not carried into hours: 62 * 60 + 5.7 is
// 3725.7 seconds, which gives 62 minutes and a remainder of 5, padded to two digits.
TEST(BackupEngineRules, DurationAndSummary) {
    EXPECT_EQ(_duration(0.4), "0s");
    EXPECT_EQ(_duration(59.9), "59s");
    EXPECT_EQ(_duration(60), "1m00s");
    EXPECT_EQ(_duration(62 * 60 + 5.7), "62m05s");

    Stats stats;
    stats.scanned = 12;
    stats.bytes_copied = 1536;
    stats.new_ = 3;
    stats.updated = 2;
    stats.archived = 4;
    stats.unchanged = 7;
    stats.failed = 1;
    stats.seconds = 61;
    EXPECT_EQ(stats.copied(), 5);
    EXPECT_EQ(stats.summary(),
              "Backup finished: 12 files scanned / 1.5 KB copied - new 3, updated 2, archived 4, unchanged 7, "
              "failed 1 - 1m01s");

    // The clock has to be fixed before `timed` is constructed, because a Stats takes its start
    // time then: 1003.5 - 1000.0 = 3.5.
    testkit::FixedClock fixed(1000.0);
    Stats timed;
    fixed.set(1003.5);
    EXPECT_DOUBLE_EQ(timed.finish().seconds, 3.5);
}

// A destination root with its marker, as a designation leaves it.
class EngineRoot : public ::testing::Test {
protected:
    // Designating creates the folder and writes the marker, without which copy_file refuses to
    // create anything below the root.
    void SetUp() override {
        root = tmp / "dst";
        ASSERT_TRUE(destination::designate(root, "job-0123456789ab", "Test").ok());
    }
    TempDir tmp;
    fs::path root;
};

TEST_F(EngineRoot, ArchiveNamesNumberedBeforeTheExtension) {
    // The number goes before the last extension, and a leading dot does not begin one, so .profile
    // is treated as having none.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"report.docx", "report (2).docx"},
        {"archive.tar.gz", "archive.tar (2).gz"},
        {"README", "README (2)"},
        {".profile", ".profile (2)"},
    };
    for (const auto& [name, second] : cases) {
        const std::string key = "docs/" + name;
        testkit::write_file(root / "_archive/2024-01-02/docs" / name, "first");
        testkit::write_file(root / key, "second");
        EXPECT_EQ(archive_file(root, key, "2024-01-02", root / key), root / "_archive/2024-01-02/docs" / second);
        testkit::write_file(root / key, "third");
        // Cuts the expected name around its number, 4 characters long with the space: `report
        // (2).docx` gives `report` and `.docx`, from which the name for the third version is put
        // together.
        const auto [stem, third] = std::pair{second.substr(0, second.find(" (2)")), second.substr(second.find(" (2)") + 4)};
        EXPECT_EQ(archive_file(root, key, "2024-01-02", root / key),
                  root / "_archive/2024-01-02/docs" / (stem + " (3)" + third));
        EXPECT_FALSE(fs::exists(root / key));
        EXPECT_EQ(testkit::read_file(root / "_archive/2024-01-02/docs" / second), "second");
    }
}

TEST_F(EngineRoot, ArchiveFallsBackToCopyAndDeleteWhenTheMoveFails) {
    testkit::write_file(root / "a/f.txt", "old");
#ifndef _WIN32
    ::chmod((root / "a/f.txt").c_str(), 0640);
#endif
    fs::path target;
    {
        // Failure points stay set until the guard leaves this inner block, so a hook cannot leak
        // into later tests.
        const detail::FailurePointsReset reset;
        // A result of 0 lets the real rename go ahead. Only moves starting at the live file fail,
        // with the error a move between file systems gives, so other renames are not disturbed.
        detail::failure_points().rename_error = [&](const fs::path& from, const fs::path&) {
            return from == root / "a/f.txt" ? EXDEV : 0;
        };
        target = archive_file(root, "a/f.txt", "2024-01-02", root / "a/f.txt");
    }
    EXPECT_EQ(testkit::read_file(target), "old");
    EXPECT_FALSE(fs::exists(root / "a/f.txt"));
#ifndef _WIN32  // Windows has no mode bits to keep
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
#endif
}

TEST_F(EngineRoot, FailedCopyLeavesNoTemporaryFileAndNothingUnderTheName) {
    testkit::write_file(tmp / "src/f.txt", "hello");
    const fs::path dst = root / "alias/sub/f.txt";
    const fs::path temp = root / "alias/sub/f.txt.sktmp";

    {
        const detail::FailurePointsReset reset;
        detail::failure_points().temp_size = [](const fs::path&, std::int64_t size) { return size - 1; };
        try {
            copy_file(tmp / "src/f.txt", dst, root);
            ADD_FAILURE() << "a short copy must fail";
        } catch (const IoError& e) {
            EXPECT_STREQ(e.what(), "size mismatch after copy (5 -> 4)");
            EXPECT_EQ(e.code(), std::errc::io_error);
        }
    }
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_FALSE(fs::exists(dst));

    {
        const detail::FailurePointsReset reset;
        detail::failure_points().rename_error = [](const fs::path&, const fs::path&) { return EACCES; };
        try {
            copy_file(tmp / "src/f.txt", dst, root);
            ADD_FAILURE() << "a failed rename must fail the copy";
        } catch (const IoError& e) {
            // The system's description, then the path concerned.
            EXPECT_EQ(e.what(), std::error_code(EACCES, std::generic_category()).message() + ": " +
                                    path_text::to_text(dst));
        }
    }
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_FALSE(fs::exists(dst));

    // With the hooks gone the same call succeeds: the two failures left nothing behind that blocks
    // another try. The result is the number of bytes copied.
    EXPECT_EQ(copy_file(tmp / "src/f.txt", dst, root), 5);
    EXPECT_EQ(testkit::read_file(dst), "hello");
}

TEST_F(EngineRoot, FoldersAreCreatedOnlyBelowARootThatStillHoldsItsMarker) {
    testkit::write_file(tmp / "src/f.txt", "x");
    // The folder is still there but no longer identifies itself, as when an empty mount point sits
    // at the same path. The check has to come before any folder is created.
    fs::remove(root / destination::MARKER_NAME);
    EXPECT_THROW(copy_file(tmp / "src/f.txt", root / "alias/f.txt", root), IoError);
    EXPECT_FALSE(fs::exists(root / "alias"));

    // A root that does not exist must not be brought into being either, or the backup would land
    // on whatever disk lies beneath the path.
    const fs::path gone = tmp / "unplugged";
    EXPECT_THROW(copy_file(tmp / "src/f.txt", gone / "alias/f.txt", gone), IoError);
    EXPECT_THROW(_ensure_parent(gone / "_archive/2024-01-01/a/f.txt", gone), IoError);
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_THROW(_ensure_parent(tmp / "elsewhere/f.txt", root), IoError);  // not below the root
    EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
}

}  // namespace
