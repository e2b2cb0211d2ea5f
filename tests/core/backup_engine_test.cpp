// Whole backup runs on real folders: each test describes the source and destination trees,
// runs the engine and compares the whole destination tree afterwards.
#include "core/backup_engine.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path_text.h"
#include "core/backup_engine_testing.h"
#include "core/destination.h"
#include "core/retention.h"
#include "support/test_support.h"

using namespace strandkeep;
using namespace strandkeep::backup_engine;
namespace fs = std::filesystem;
using testkit::TempDir;
using ::testing::ElementsAre;
using ::testing::Pair;

namespace {

using Tree = std::map<std::string, std::string>;  // relative path ("/") -> content

// The same id goes into the destination's marker and into the job, so the check at the start of a
// run finds the marker it expects.
constexpr const char* JOB_ID = "job-0123456789ab";
// Passed to each run in place of today's date. It names the archive folder, so the expected trees
// can spell out their paths whatever day the tests run.
constexpr const char* DAY = "2024-05-01";

// Adds or overwrites the files named and leaves others alone, so a test can call it again to
// change part of a tree.
void write_tree(const fs::path& root, const Tree& tree) {
    for (const auto& [rel, content] : tree) {
        testkit::write_file(root / rel, content);
    }
}

// Every file below root (links not followed), with its content; the marker left out.
Tree read_tree(const fs::path& root) {
    Tree tree;
    // A folder that was never created reads as an empty tree instead of throwing, so a test can
    // compare it like any other.
    if (!fs::exists(root)) {
        return tree;
    }
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // The check for a regular file looks through links, so a link to a file would show up with
        // its target's content and a broken link not at all. Tests that care whether a copy is
        // itself a link have to ask separately.
        if (it->is_regular_file() && it->path().filename() != destination::MARKER_NAME) {
            tree[it->path().lexically_relative(root).generic_string()] = testkit::read_file(it->path());
        }
    }
    return tree;
}

// A relative path as the engine reports it: with the system's separator.
std::string native(std::string relative) {
#ifdef _WIN32
    std::replace(relative.begin(), relative.end(), '/', '\\');
#endif
    return relative;
}

// Complements read_tree, which cannot show empty folders. The root must exist, as the iterator
// throws otherwise; links to folders are left out because is_directory looks through them.
std::set<std::string> read_folders(const fs::path& root) {
    std::set<std::string> folders;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory() && !it->is_symlink()) {
            folders.insert(it->path().lexically_relative(root).generic_string());
        }
    }
    return folders;
}

#ifdef _WIN32
// Windows keeps modification times in steps of 100 ns. Set through the Win32 call: the C
// runtime's utime behind std::filesystem::last_write_time drops the fraction of a second.
void set_mtime(const fs::path& path, time_t seconds, long nanoseconds = 0) {
    // Opening a folder as well as a file needs FILE_FLAG_BACKUP_SEMANTICS; the right to write
    // attributes is enough for changing a time.
    const HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
    // FILETIME counts steps of 100 ns from 1601, so Unix seconds are scaled by ten million and
    // shifted to that start. The division drops what does not fill a step: 123,456,789 ns becomes
    // 1,234,567 steps and loses the last 89 ns.
    const std::uint64_t ticks = static_cast<std::uint64_t>(seconds) * 10'000'000u + 116'444'736'000'000'000u +
                                static_cast<std::uint64_t>(nanoseconds / 100);
    FILETIME when{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
    // The two null arguments leave the creation and access times as they are. The result is
    // checked after the handle is closed, so a failure does not leave the file open.
    const BOOL done = SetFileTime(file, nullptr, nullptr, &when);
    CloseHandle(file);
    ASSERT_TRUE(done) << path;
}

struct stat stat_of(const fs::path& path) {
    struct stat st {};
    // A fatal assertion needs a function returning void, so a failure here is recorded and the
    // caller goes on with a zeroed structure.
    EXPECT_EQ(::stat(path.string().c_str(), &st), 0) << path;
    return st;
}
#else
void set_mtime(const fs::path& path, time_t seconds, long nanoseconds = 0) {
    // The first entry is the access time, the second the modification time; both get the same
    // value. AT_SYMLINK_NOFOLLOW makes the call change a link itself and not the file it points
    // to.
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct stat stat_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}
#endif

// A job with one source "docs" and a designated destination.
class EngineRun : public ::testing::Test {
protected:
    void SetUp() override {
        src = tmp / "src";
        dst = tmp / "dst";
        fs::create_directories(src);
        ASSERT_TRUE(destination::designate(dst, JOB_ID, "Test").ok());
        job.id = JOB_ID;
        job.name = "Test";
        job.destination = dst.string();
        // The second member is the alias, which becomes the top folder in the destination:
        // src/a.txt is copied to dst/docs/a.txt.
        job.sources = {{src.string(), "docs"}};
    }

    // Runs the job on the fixed day and expects the destination check to pass. Tests in which that
    // check must fail, or which change a copy of the job, call run themselves.
    Stats backup(const ProgressFn& progress = {}, const StopFn& stop = {}) {
        auto [stats, check] = run(job, progress, stop, DAY);
        EXPECT_TRUE(check.ok()) << check.message;
        return stats;
    }

    TempDir tmp;
    fs::path src, dst;
    Job job;
};

TEST_F(EngineRun, FirstRunCopiesEverythingThenNothing) {
    // An empty file is included because it must be copied and counted although it adds no bytes: 5
    // + 6 + 0 gives the 11 expected below.
    write_tree(src, {{"a.txt", "alpha"}, {"sub/b.txt", "bravo!"}, {"sub/deep/c.bin", ""}});
    // Folders without files are not carried over, which is why neither of these appears in the
    // folder list below.
    fs::create_directories(src / "empty/inner");
    set_mtime(src / "a.txt", 1'600'000'000, 123'456'789);
#ifndef _WIN32
    ::chmod((src / "sub/b.txt").c_str(), 0640);
    ::chmod((src / "sub/deep/c.bin").c_str(), 0755);
#endif

    std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> calls;
    testkit::LogCapture log;
    const Stats first = backup([&](std::int64_t done, std::int64_t total, const std::string& key) {
        calls.emplace_back(done, total, key);
    });

    EXPECT_EQ(read_tree(dst), (Tree{{"docs/a.txt", "alpha"}, {"docs/sub/b.txt", "bravo!"}, {"docs/sub/deep/c.bin", ""}}));
    EXPECT_EQ(read_folders(dst), (std::set<std::string>{"docs", "docs/sub", "docs/sub/deep"}));
    const struct stat copied = stat_of(dst / "docs/a.txt");
#ifdef _WIN32  // no mode bits; times in steps of 100 ns
    EXPECT_EQ(fs::last_write_time(dst / "docs/a.txt"), fs::last_write_time(src / "a.txt"));
    EXPECT_EQ(copied.st_mtime, 1'600'000'000);
#else
    EXPECT_EQ(copied.st_mtim.tv_sec, 1'600'000'000);
    EXPECT_EQ(copied.st_mtim.tv_nsec, 123'456'789);
    EXPECT_EQ(stat_of(dst / "docs/sub/b.txt").st_mode & 0777, 0640u);
    EXPECT_EQ(stat_of(dst / "docs/sub/deep/c.bin").st_mode & 0777, 0755u);
#endif
    EXPECT_EQ(first.scanned, 3);
    EXPECT_EQ(first.new_, 3);
    EXPECT_EQ(first.bytes_copied, 11);
    EXPECT_EQ(first.failed, 0);
    EXPECT_FALSE(first.stopped);
    // Calls come in path order, counting from 1 up to the number of files scanned, and the key
    // starts with the alias.
    EXPECT_THAT(calls, ElementsAre(std::tuple{1, 3, native("docs/a.txt")}, std::tuple{2, 3, native("docs/sub/b.txt")},
                                   std::tuple{3, 3, native("docs/sub/deep/c.bin")}));
    // The summary line as logged, whatever the run took; its text with the duration set here.
    EXPECT_TRUE(log.contains("INFO backup_engine: " + first.summary()));
    // The real duration varies, so the text is compared on a copy of the result whose seconds are
    // set by hand.
    Stats timed = first;
    timed.seconds = 0.4;
    EXPECT_EQ(timed.summary(), "Backup finished: 3 files scanned / 11 B copied - new 3, updated 0, archived 0, "
                               "unchanged 0, failed 0 - 0s");

    calls.clear();
    // Nothing has been touched since the first run, and the copies took over the modification
    // times of their sources, so size and time agree and no file is copied again.
    const Stats second = backup([&](std::int64_t done, std::int64_t total, const std::string& key) {
        calls.emplace_back(done, total, key);
    });
    EXPECT_EQ(second.scanned, 3);
    EXPECT_EQ(second.unchanged, 3);
    EXPECT_EQ(second.copied(), 0);
    EXPECT_EQ(second.archived, 0);
    EXPECT_EQ(calls.size(), 3u);  // unchanged files are reported too
    EXPECT_FALSE(fs::exists(dst / "_archive"));
}

TEST_F(EngineRun, ChangedAndVanishedFilesAreArchivedNeverDeleted) {
    write_tree(src, {{"a.txt", "v1"}, {"gone/b.txt", "bee"}});
    backup();
    // Each version is longer than the one before, from 2 to 3 to 4 bytes. The rewrites follow one
    // another within moments, inside the two seconds that count as the same time, so the size has
    // to give the change away.
    for (const std::string version : {"v2!", "v3!!"}) {
        testkit::write_file(src / "a.txt", version);
        backup();
    }
    fs::remove_all(src / "gone");
    backup();
    // Three versions of a.txt went through on the same day: v1 was archived first and has the
    // plain name, v2! found it taken and got the number, and v3!! is the live copy.
    EXPECT_EQ(read_tree(dst), (Tree{{"docs/a.txt", "v3!!"},
                                   {"_archive/2024-05-01/docs/a.txt", "v1"},
                                   {"_archive/2024-05-01/docs/a (2).txt", "v2!"},
                                   {"_archive/2024-05-01/docs/gone/b.txt", "bee"}}));
    EXPECT_FALSE(fs::exists(dst / "docs/gone"));  // the emptied folder is removed
}

TEST_F(EngineRun, ChangeIsSeenBeyondTwoSecondsInEitherDirection) {
    // One byte each and never rewritten, so sizes stay equal and the time alone decides.
    write_tree(src, {{"same.txt", "s"}, {"newer.txt", "n"}, {"older.txt", "o"}});
    backup();
    // st_mtime holds whole seconds. The copies are set back to that value too, so the differences
    // are exact: 2 s counts as the same, 2 s plus 1,000,000 ns (2.001 s) does not, and neither
    // does a source 3 s older than its copy.
    const time_t copied_at = stat_of(dst / "docs/same.txt").st_mtime;
    set_mtime(dst / "docs/same.txt", copied_at);
    set_mtime(src / "same.txt", copied_at + 2);
    set_mtime(dst / "docs/newer.txt", copied_at);
    set_mtime(src / "newer.txt", copied_at + 2, 1'000'000);
    set_mtime(dst / "docs/older.txt", copied_at);
    set_mtime(src / "older.txt", copied_at - 3);
    const Stats stats = backup();
    EXPECT_EQ(stats.unchanged, 1);
    EXPECT_EQ(stats.updated, 2);
    EXPECT_EQ(read_tree(dst / "_archive"), (Tree{{"2024-05-01/docs/newer.txt", "n"}, {"2024-05-01/docs/older.txt", "o"}}));
}

TEST_F(EngineRun, CountsOfAChangeAndAVanishedFile) {
    write_tree(src, {{"a.txt", "old"}, {"b.txt", "bee"}});
    backup();
    testkit::write_file(src / "a.txt", "newer");
    fs::remove(src / "b.txt");
    const Stats stats = backup();
    EXPECT_EQ(stats.updated, 1);
    // An updated file counts twice, once as updated and once as archived for its old version. With
    // the vanished b.txt that makes 2, while the bytes are those of `newer` alone.
    EXPECT_EQ(stats.archived, 2);
    EXPECT_EQ(stats.new_, 0);
    EXPECT_EQ(stats.bytes_copied, 5);
    EXPECT_EQ(read_tree(dst / "_archive"), (Tree{{"2024-05-01/docs/a.txt", "old"}, {"2024-05-01/docs/b.txt", "bee"}}));
}

TEST_F(EngineRun, ExclusionsApplyToTheSourceNotToTheDestination) {
    // The pattern with a slash is matched against the whole path from the source root, without
    // regard to case. It catches Photos/12.jpg, but not 123.jpg with its three digits, nor
    // Other/Photos/12.jpg, which begins elsewhere. Private takes its folder with everything in it.
    job.exclude = {"*.RAW", "Private", "photos/[0-9]?.jpg"};
    write_tree(src, {{"Thumbs.db", "t"},
                     {"~$draft.docx", "lock"},
                     {"half.sktmp", "h"},
                     {"web/node_modules/x.js", "x"},
                     {".git/config", "g"},
                     {"pic.raw", "r"},
                     {"private/secret.txt", "s"},
                     {"Photos/12.jpg", "p"},
                     {"Photos/123.jpg", "kept"},
                     {"Other/Photos/12.jpg", "kept"},
                     {"web/index.html", "kept"}});
    // Copied before the pattern existed, and written into the destination by hand.
    write_tree(dst, {{"docs/pic.raw", "r"}, {"stray.txt", "by hand"}, {"Other/Private/x", "y"}});
    // In the destination a file is judged by whether the source listing contains it. An excluded
    // file is missing from that listing, so its earlier copy is archived like a vanished one, and
    // so are files that never came from a source.
    const Stats stats = backup();
    EXPECT_EQ(stats.scanned, 3);
    EXPECT_EQ(read_tree(dst), (Tree{{"docs/Photos/123.jpg", "kept"},
                                   {"docs/Other/Photos/12.jpg", "kept"},
                                   {"docs/web/index.html", "kept"},
                                   {"_archive/2024-05-01/docs/pic.raw", "r"},
                                   {"_archive/2024-05-01/stray.txt", "by hand"},
                                   {"_archive/2024-05-01/Other/Private/x", "y"}}));
}

TEST_F(EngineRun, LinksToFoldersAreNotEnteredLinksToFilesAreCopied) {
    write_tree(tmp.path(), {{"outside/big.txt", "outside"}, {"target.txt", "pointed at"}});
    write_tree(src, {{"real.txt", "r"}});
    std::error_code unsupported;
    // The overload with an error code does not throw where links are unsupported, so the test can
    // be skipped instead of failing.
    fs::create_directory_symlink(tmp / "outside", src / "folder-link", unsupported);
    if (unsupported) {
        GTEST_SKIP() << "symbolic links cannot be made here: " << unsupported.message();  // Wine has none
    }
    fs::create_symlink(tmp / "target.txt", src / "file-link.txt");
    fs::create_symlink(tmp / "missing.txt", src / "broken-link.txt");
    const Stats stats = backup();
    // A file link arrives as an ordinary file with its target's content. The broken link has
    // nothing to copy and is passed over without counting as a failure.
    EXPECT_EQ(read_tree(dst), (Tree{{"docs/real.txt", "r"}, {"docs/file-link.txt", "pointed at"}}));
    EXPECT_FALSE(fs::is_symlink(dst / "docs/file-link.txt"));
    EXPECT_EQ(stats.failed, 0);
}

#ifndef _WIN32
// A pipe is never opened (that would hang the run until a writer came): it, a link to it and
// a socket are each a counted failure; an excluded pipe is not; everything else is copied.
TEST_F(EngineRun, PipesAndSocketsAreCountedFailuresAndNeverOpened) {
    write_tree(src, {{"real.txt", "r"}});
    ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((src / "skipped.tmp").c_str(), 0644), 0);
    fs::create_symlink(src / "pipe", src / "pipe-link");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (src / "socket").string();
    // The path field of a socket address is short and fixed. Strictly less leaves room for the
    // terminating zero that strcpy writes, so a long temporary folder fails here and does not
    // overrun the field.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socket_path.c_str());
    // Binding is what creates the socket's entry in the folder; it remains there after the
    // descriptor is closed, so the run finds it.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    job.exclude = {"skipped.tmp"};
    testkit::LogCapture log;
    const Stats stats = backup();
    ::close(sock);
    EXPECT_EQ(read_tree(dst), (Tree{{"docs/real.txt", "r"}}));
    EXPECT_EQ(stats.failed, 3);
    EXPECT_EQ(stats.new_, 1);
    std::set<std::string> failed;
    for (const auto& [path, reason] : stats.failures) {
        failed.insert(fs::path(path).filename().string());
        EXPECT_EQ(reason, "not a regular file (a pipe, socket or device); it is not backed up");
    }
    EXPECT_EQ(failed, (std::set<std::string>{"pipe", "pipe-link", "socket"}));
    EXPECT_TRUE(log.contains("WARNING backup_engine: Could not copy " + (src / "pipe").string()));
}
#endif

TEST_F(EngineRun, DestinationInsideTheSourceIsSkipped) {
    const fs::path data = tmp / "data";
    const fs::path inner = data / "backup";
    write_tree(data, {{"a.txt", "a"}});
    ASSERT_TRUE(destination::designate(inner, JOB_ID, "Test").ok());
    job.destination = inner.string();
    job.sources = {{data.string(), "data"}};
    // Run twice because the first run leaves data/backup/data/a.txt inside the source. If the
    // inner folder were scanned, the second run would copy the backup into itself, one level
    // deeper each time.
    backup();
    backup();
    EXPECT_EQ(read_tree(inner), (Tree{{"data/a.txt", "a"}}));
}

// A source that is missing, or empty while its copy holds files, is most likely a share that is
// down or a disk that is not plugged in: its copy stays where it is. A source taken out of the
// job is still archived.
TEST_F(EngineRun, UnavailableOrEmptySourcesKeepTheirCopy) {
    const fs::path other = tmp / "other";
    const fs::path gone = tmp / "gone";
    const fs::path blank = tmp / "blank";
    const fs::path dropped = tmp / "dropped";
    write_tree(src, {{"d.txt", "d"}});
    write_tree(other, {{"o.txt", "o"}, {"sub/p.txt", "p"}});
    write_tree(blank, {{"b.txt", "b"}});
    write_tree(dropped, {{"x.txt", "x"}});
    fs::create_directories(gone);
    job.sources.push_back({other.string(), "other"});
    job.sources.push_back({blank.string(), "blank"});
    job.sources.push_back({dropped.string(), "dropped"});
    job.sources.push_back({gone.string(), "gone"});  // empty from the start: nothing to keep
    backup();
    fs::remove_all(other);
    fs::remove(blank / "b.txt");
    // The list is docs, other, blank, dropped, gone, so index 3 takes out dropped; the added
    // source with an empty path must be reported, not read as some folder. The list gets shorter,
    // so a source added earlier above would shift this index.
    job.sources.erase(job.sources.begin() + 3);
    job.sources.push_back({"", ""});

    testkit::LogCapture log;
    const Stats stats = backup();

    EXPECT_EQ(stats.failed, 3);
    // Order matters here: missing sources are reported first and empty ones after them, so blank
    // comes last although it stands before the empty path in the job. The source gone is empty as
    // well but has no copy to protect, and is not reported.
    EXPECT_THAT(stats.failures,
                ElementsAre(Pair(other.string(), "source folder is not available"),
                            Pair("(empty)", "source folder is not available"),
                            Pair(blank.string(), "source folder is empty; its copy was kept")));
    EXPECT_TRUE(log.contains("WARNING backup_engine: Source folder is not available, skipping: " +
                             other.string()));
    // Just dropped/x.txt: a source that has left the job no longer protects its copy, unlike one
    // that is still listed but cannot be read.
    EXPECT_EQ(stats.archived, 1);
    EXPECT_EQ(read_tree(dst), (Tree{{"docs/d.txt", "d"},
                                    {"other/o.txt", "o"},
                                    {"other/sub/p.txt", "p"},
                                    {"blank/b.txt", "b"},
                                    {"_archive/2024-05-01/dropped/x.txt", "x"}}));
}

// The archive folder's name as a source's alias would put its copy where the listing does not
// look and retention deletes: that source is refused, and nothing is written or archived for it.
TEST_F(EngineRun, ASourceAliasedLikeTheArchiveIsRefused) {
    write_tree(src, {{"d.txt", "d"}});
    const fs::path named = tmp / "named";
    // The folder is named like an archive day, so a copy under this alias would look exactly like
    // old versions of that date.
    write_tree(named, {{"2001-01-01/old.txt", "old"}});
    for (const char* alias : {"_archive", "_ARCHIVE"}) {
        SCOPED_TRACE(alias);
        // Works on a copy of the job, so the second round has one refused source and not two.
        Job with = job;
        with.sources.push_back({named.string(), alias});
        auto [stats, check] = run(with, {}, {}, DAY);
        // A refused source does not fail the destination check or hold up the others: docs is
        // still copied, and the refusal appears as a counted failure.
        ASSERT_TRUE(check.ok());
        EXPECT_EQ(stats.failed, 1);
        ASSERT_EQ(stats.failures.size(), 1u);
        EXPECT_EQ(stats.failures[0].first, named.string());
        EXPECT_THAT(stats.failures[0].second,
                    testing::HasSubstr("reserved name used for old versions"));
        EXPECT_EQ(read_tree(dst), (Tree{{"docs/d.txt", "d"}}));
    }
}

// What a run needs on the disk is what it will copy: new and changed files, not unchanged ones.
TEST_F(EngineRun, ThePlanCountsTheBytesOfNewAndChangedFilesOnly) {
    write_tree(src, {{"same.txt", std::string(100, 's')}, {"changed.txt", std::string(10, 'c')}});
    backup();
    // changed.txt counts with its new size of 30, not with the difference from the old 10. The
    // excluded x.tmp and the unchanged 100 bytes add nothing, which leaves 30 + 7 = 37.
    write_tree(src, {{"changed.txt", std::string(30, 'C')},
                     {"new.txt", std::string(7, 'n')},
                     {"x.tmp", "excluded"}});

    // The same work as run, taken in two steps: plan has to succeed before the byte count is asked
    // for, and carry_out then copies what was planned.
    JobRun planned(job, {}, {}, std::string(DAY));
    ASSERT_TRUE(planned.plan());
    EXPECT_EQ(planned.bytes_to_copy(), 30 + 7);
    const Stats stats = planned.carry_out();
    EXPECT_EQ(stats.bytes_copied, 30 + 7);

    JobRun again(job, {}, {}, std::string(DAY));
    ASSERT_TRUE(again.plan());
    EXPECT_EQ(again.bytes_to_copy(), 0);
}

#ifndef _WIN32  // needs a second user and mode bits
// A folder that cannot be listed holds files the run cannot see, not files that are gone: one
// counted failure with the system's text, and its copy stays.
TEST_F(EngineRun, AnUnlistableFolderIsACountedFailureAndItsCopyStays) {
    // Root may list a folder whatever its mode bits say, so the locked folder would fail nothing
    // unless the backup runs as another user.
    if (!testkit::can_drop_root()) {
        GTEST_SKIP() << "needs root to run the backup as nobody";
    }
    const struct {
        const char* what;
        fs::path locked;
    } cases[] = {{"a folder inside the source", src / "locked"}, {"the source folder itself", src}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a newly designated destination, since the round before opened up
        // the modes there and left its copies behind.
        fs::remove_all(dst);
        ASSERT_TRUE(destination::designate(dst, JOB_ID, "Test").ok());
        ::chmod(src.c_str(), 0755);
        write_tree(src, {{"open/a.txt", "a"}, {"locked/b.txt", "b"}});
        backup();
        ::chmod(c.locked.c_str(), 0);
        ::chmod(dst.c_str(), 0777);
        // Opens the destination to the other user, so that the locked source folder is the one
        // thing that can go wrong in the run.
        for (const auto& entry : fs::recursive_directory_iterator(dst)) {
            ::chmod(entry.path().c_str(), entry.is_directory() ? 0777 : 0666);
        }
        // The verdict comes back as a status, so the checks are folded into one number here, with
        // 0 for success. The failure must name the folder itself, once, and not the files it
        // hides.
        const int status = testkit::run_as_nobody([&] {
            auto [stats, check] = run(job, {}, {}, DAY);
            const bool counted = stats.failed == 1 &&
                                 stats.failures[0].first == c.locked.string() &&
                                 stats.failures[0].second == "Permission denied";
            return check.ok() && counted && stats.archived == 0 ? 0 : 1;
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(read_tree(dst), (Tree{{"docs/open/a.txt", "a"}, {"docs/locked/b.txt", "b"}}));
        ::chmod(c.locked.c_str(), 0755);
    }
}
#endif

// Paths far beyond the 260 characters of a plain Windows path are copied, archived and pruned
// (on Windows through the long-path prefix; elsewhere they are ordinary paths).
TEST_F(EngineRun, DeepPathsAreCopiedArchivedAndPruned) {
    fs::path rel;
    // Six names of 50 characters stay within the limit for a single name, while rel as a whole
    // comes to 314 characters. Another 25 for `_archive/2024-05-01/docs/` make 339 even before the
    // temporary folder is added.
    for (int level = 0; level < 6; ++level) {
        rel /= std::string(50, static_cast<char>('a' + level));
    }
    rel /= "file.txt";
    ASSERT_GT(path_text::to_text(dst / "_archive" / DAY / "docs" / rel).size(), 330u);
    // The test has to go through long_path for its own reading and writing too, or it could not
    // reach these files on Windows.
    testkit::write_file(long_path(src / rel), "v1");
    EXPECT_EQ(backup().new_, 1);
    EXPECT_EQ(testkit::read_file(long_path(dst / "docs" / rel)), "v1");

    testkit::write_file(long_path(src / rel), "v2!");
    const Stats second = backup();
    EXPECT_EQ(second.updated, 1);
    EXPECT_EQ(second.failed, 0);
    EXPECT_EQ(testkit::read_file(long_path(dst / "docs" / rel)), "v2!");
    const fs::path day = dst / "_archive" / DAY;
    EXPECT_EQ(testkit::read_file(long_path(day / "docs" / rel)), "v1");

    // One file and the two bytes of `v1`, which is what the archived day holds; the live copy is
    // not part of it.
    EXPECT_EQ(retention::_remove_day(DAY, day), (std::pair<std::int64_t, std::int64_t>{1, 2}));
    EXPECT_FALSE(fs::exists(long_path(day)));
}

TEST_F(EngineRun, HousekeepingSweepsLeftoversAndPrunesEmptyFolders) {
    write_tree(src, {{"a/f.txt", "f"}});
    // The leftover under docs and the one in an old archive day are both swept, which makes the 2
    // in the log, while the finished old.txt beside the second stays.
    Tree fixture = {{"docs/a/f.txt.sktmp", "half"},
                    {"_archive/2024-01-01/docs/x.sktmp", "half"},
                    {"_archive/2024-01-01/docs/old.txt", "old"}};
    Tree expected = {{"docs/a/f.txt", "f"}, {"_archive/2024-01-01/docs/old.txt", "old"}};
    std::set<std::string> expected_folders = {"docs", "docs/a", "_archive", "_archive/2024-01-01",
                                              "_archive/2024-01-01/docs", "_archive/2024-01-02",
                                              "_archive/2024-01-02/empty"};
#ifndef _WIN32  // names differing in case only are the same folder on Windows
    fixture["_ARCHIVE/kept.txt"] = expected["_ARCHIVE/kept.txt"] = "never listed";
    expected_folders.insert("_ARCHIVE");
#endif
    write_tree(dst, fixture);
    fs::create_directories(dst / "docs/empty/emptier");
    fs::create_directories(dst / "stray/empty");
    // Pruning keeps out of the archive, so this empty folder survives while docs/empty and stray
    // disappear.
    fs::create_directories(dst / "_archive/2024-01-02/empty");
    testkit::LogCapture log;
    const Stats stats = backup();
    EXPECT_TRUE(log.contains("INFO backup_engine: Cleaned up 2 unfinished file(s) from a previous run."));
    EXPECT_EQ(read_tree(dst), expected);
    EXPECT_EQ(read_folders(dst), expected_folders);
    EXPECT_EQ(stats.archived, 0);
}

// Folders emptied by the sweep, by archiving or that held only empty folders go, with every
// parent that this empties; folders that still hold something stay.
TEST_F(EngineRun, PrunesEveryFolderThatEndsEmptyAndTheParentsItEmpties) {
    write_tree(src, {{"keep/k.txt", "k"}});
    write_tree(dst, {{"docs/only-leftover/f.txt.sktmp", "half"},
                     {"docs/deep/er/est/gone.txt", "g"},
                     {"docs/keep/k.txt", "k"},
                     {"docs/mixed/gone.txt", "g"},
                     {"stray/gone.txt", "s"}});
    fs::create_directories(dst / "docs/mixed/sub/empty");
    fs::create_directories(dst / "docs/keep/empty");
    fs::create_directories(dst / "stray/empty");
    const Stats stats = backup();
    // The three files called gone.txt. The .sktmp leftover is deleted, not archived, and
    // docs/keep/k.txt matches its source in size and was written moments ago, so it counts as
    // unchanged.
    EXPECT_EQ(stats.archived, 3);
    EXPECT_EQ(read_folders(dst),
              (std::set<std::string>{"docs", "docs/keep", "_archive", "_archive/2024-05-01",
                                     "_archive/2024-05-01/docs", "_archive/2024-05-01/docs/deep",
                                     "_archive/2024-05-01/docs/deep/er", "_archive/2024-05-01/docs/deep/er/est",
                                     "_archive/2024-05-01/docs/mixed", "_archive/2024-05-01/stray"}));
}

// A tree of many folders, copied on several threads at once: more folders than the run hands
// out ahead of the copies, so that a stop in the middle always finds files not yet handed out.
class PoolRun : public EngineRun {
protected:
    static constexpr int FOLDERS = 30;
    static constexpr int FILES_PER_FOLDER = 9;
    static constexpr int TOTAL = FOLDERS * FILES_PER_FOLDER;

    static std::string relative(int folder, int file) {
        return "f" + std::to_string(10 + folder) + "/" + std::to_string(file) + ".txt";
    }
    void SetUp() override {
        EngineRun::SetUp();
        for (int folder = 0; folder < FOLDERS; ++folder) {
            for (int file = 0; file < FILES_PER_FOLDER; ++file) {
                testkit::write_file(src / relative(folder, file), relative(folder, file));
            }
        }
    }
    // The plan keys, in plan order.
    static std::vector<std::string> keys() {
        std::vector<std::string> all;
        for (int folder = 0; folder < FOLDERS; ++folder) {
            for (int file = 0; file < FILES_PER_FOLDER; ++file) {
                all.push_back(native("docs/" + relative(folder, file)));
            }
        }
        std::sort(all.begin(), all.end());
        return all;
    }
    // Every file below the copy whose name is a leftover copy.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> found;
        for (const auto& [path, content] : read_tree(dst)) {
            if (path.ends_with(TEMP_SUFFIX)) {
                found.push_back(path);
            }
        }
        return found;
    }
};

// Files fail in several folders copied side by side: progress comes once per file in plan order,
// the failures are listed in plan order, and the counts are those of a copy one after another.
TEST_F(PoolRun, ProgressFailuresAndCountsKeepThePlanOrder) {
    const std::set<std::string> short_copies{"f11/2.txt.sktmp", "f15/8.txt.sktmp", "f20/0.txt.sktmp"};
    const std::set<std::string> refused_renames{"f11/5.txt.sktmp", "f13/0.txt.sktmp", "f19/4.txt.sktmp"};
    const auto below_docs = [](const fs::path& path) {
        return path.parent_path().filename().string() + "/" + path.filename().string();
    };
    std::vector<std::pair<std::int64_t, std::string>> progress;
    Stats stats;
    {
        const detail::FailurePointsReset reset;
        detail::failure_points().temp_size = [&](const fs::path& temp, std::int64_t size) {
            return short_copies.contains(below_docs(temp)) ? size - 1 : size;
        };
        detail::failure_points().rename_error = [&](const fs::path& from, const fs::path&) {
            return refused_renames.contains(below_docs(from)) ? EACCES : 0;
        };
        stats = backup([&](std::int64_t done, std::int64_t total, const std::string& key) {
            EXPECT_EQ(total, TOTAL);
            progress.emplace_back(done, key);
        });
    }
    const std::vector<std::string> planned = keys();
    ASSERT_EQ(progress.size(), planned.size());
    for (std::size_t i = 0; i < planned.size(); ++i) {
        EXPECT_EQ(progress[i], std::pair(static_cast<std::int64_t>(i) + 1, planned[i]));
    }
    std::vector<std::string> failed_paths;
    for (const auto& [path, error] : stats.failures) {
        failed_paths.push_back(path);
    }
    const auto source = [&](const char* rel) { return (src / rel).make_preferred().string(); };
    EXPECT_EQ(failed_paths, (std::vector<std::string>{source("f11/2.txt"), source("f11/5.txt"), source("f13/0.txt"),
                                                      source("f15/8.txt"), source("f19/4.txt"), source("f20/0.txt")}));
    EXPECT_THAT(stats.failures[0].second, ::testing::StartsWith("size mismatch after copy"));
    EXPECT_THAT(stats.failures[1].second, ::testing::HasSubstr("Permission denied"));
    EXPECT_EQ(stats.failed, 6);
    EXPECT_EQ(stats.new_, TOTAL - 6);
    EXPECT_EQ(stats.scanned, TOTAL);
    EXPECT_EQ(stats.updated + stats.archived + stats.unchanged, 0);
    EXPECT_FALSE(stats.stopped);
    const Tree copied = read_tree(dst / "docs");
    EXPECT_EQ(copied.size(), static_cast<std::size_t>(TOTAL - 6));
    EXPECT_FALSE(copied.contains("f13/0.txt"));
    EXPECT_EQ(copied.at("f13/1.txt"), "f13/1.txt");
    EXPECT_TRUE(leftovers().empty());
    std::int64_t bytes = 0;
    for (const auto& [path, content] : copied) {
        bytes += static_cast<std::int64_t>(content.size());
    }
    EXPECT_EQ(stats.bytes_copied, bytes);

    const Stats next = backup();
    EXPECT_EQ(next.new_, 6);
    EXPECT_EQ(next.unchanged, TOTAL - 6);
    EXPECT_EQ(next.failed, 0);
}

// A stop between two files lets every file handed out before it finish, and nothing after it; a
// stop while the threads copy lets no file begin after it. Either way the counts are what lies in
// the copy, no unfinished copy stays, and the next run copies the rest.
TEST_F(PoolRun, StopWithThePoolRunningCountsWhatWasCopied) {
    bool stop = false;
    const Stats between = backup([&](std::int64_t done, std::int64_t, const std::string&) { stop = done >= 40; },
                                 [&] { return stop; });
    EXPECT_TRUE(between.stopped);
    EXPECT_EQ(between.new_, 40);
    const std::vector<std::string> planned = keys();
    Tree expected;
    for (std::size_t i = 0; i < 40; ++i) {
        std::string rel = planned[i].substr(5);
        std::replace(rel.begin(), rel.end(), '\\', '/');
        expected[rel] = rel;
    }
    EXPECT_EQ(read_tree(dst / "docs"), expected);

    // Asked by the copying threads before each file they begin; yes once a later folder is begun.
    const fs::path sign = dst / "docs/f16/0.txt";
    const Stats during = backup({}, [&] { return fs::exists(sign); });
    EXPECT_TRUE(during.stopped);
    EXPECT_GT(during.new_, 0);
    EXPECT_LT(during.new_, TOTAL - 40);
    EXPECT_EQ(during.failed, 0);
    EXPECT_EQ(during.unchanged, 40);
    EXPECT_EQ(read_tree(dst / "docs").size(), static_cast<std::size_t>(40 + during.new_));
    EXPECT_TRUE(leftovers().empty());

    const Stats rest = backup();
    EXPECT_FALSE(rest.stopped);
    EXPECT_EQ(rest.new_, TOTAL - 40 - during.new_);
    EXPECT_EQ(read_tree(dst / "docs").size(), static_cast<std::size_t>(TOTAL));
}

// A failure thrown out of the run's own thread while the threads copy (here by its progress
// callback) reaches the caller once they have ended: nothing is written after it, and the next
// run finds a consistent copy and completes it.
TEST_F(PoolRun, AnErrorWhileThePoolCopiesEndsTheRunWithTheThreadsDone) {
    EXPECT_THROW(backup([](std::int64_t done, std::int64_t, const std::string&) {
                     if (done == 75) {
                         throw std::runtime_error("broke");
                     }
                 }),
                 std::runtime_error);
    const std::size_t copied = read_tree(dst / "docs").size() - leftovers().size();
    EXPECT_GE(copied, 1u);
    EXPECT_LT(copied, static_cast<std::size_t>(TOTAL));
    const Tree after_error = read_tree(dst);

    const Stats rest = backup();
    EXPECT_EQ(rest.failed, 0);
    EXPECT_EQ(rest.new_ + rest.unchanged, TOTAL);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(read_tree(dst / "docs").size(), static_cast<std::size_t>(TOTAL));
    EXPECT_FALSE(after_error.empty());
}

TEST_F(EngineRun, StopDuringTheCopyPhaseFinishesTheCurrentFile) {
    write_tree(src, {{"1.txt", "1"}, {"2.txt", "2"}, {"3.txt", "3"}, {"4.txt", "4"}});
    write_tree(dst, {{"docs/vanished.txt", "v"}});
    fs::create_directories(dst / "docs/empty");
    bool stop = false;
    testkit::LogCapture log;
    // The flag goes up in the call that announces 2.txt, which comes before that file is copied.
    // 2.txt is still finished, and the next question to the stop function ends the run before
    // 3.txt.
    const Stats stats = backup([&](std::int64_t done, std::int64_t, const std::string&) { stop = done >= 2; },
                               [&] { return stop; });
    EXPECT_TRUE(stats.stopped);
    EXPECT_EQ(stats.new_, 2);
    EXPECT_EQ(stats.scanned, 4);
    // vanished.txt has no source but stays in place, because a stop in the copy phase also skips
    // the archiving of vanished files.
    EXPECT_EQ(read_tree(dst), (Tree{{"docs/1.txt", "1"}, {"docs/2.txt", "2"}, {"docs/vanished.txt", "v"}}));
    EXPECT_TRUE(fs::exists(dst / "docs/empty"));  // no pruning after a stop in the copy phase
    EXPECT_TRUE(log.contains("Backup finished: 4 files scanned"));
    EXPECT_TRUE(log.contains("INFO backup_engine: The backup was stopped by the user before it finished."));
}

// A stop while a large file is copied is heard between its chunks: the copy is abandoned, and
// the file's previous version stays where it was, neither archived nor replaced.
TEST_F(EngineRun, StopDuringALargeFileAbandonsItsCopyAndKeepsThePreviousVersion) {
    if (testkit::running_under_wine()) {
        GTEST_SKIP() << testkit::WINE_COPY_PROGRESS;
    }
    // Four full chunks and a short one, so the copy has several points between chunks at which the
    // stop can be heard.
    const std::string big(static_cast<std::size_t>(4 * file_io::COPY_CHUNK_BYTES + 17), 'b');
    write_tree(src, {{"a.txt", "a"}, {"big.bin", big}, {"z.txt", "z"}});
    write_tree(dst, {{"docs/big.bin", "old"}});
    const fs::path temp = dst / "docs" / ("big.bin" + std::string(TEMP_SUFFIX));
    bool stopping = false;
    int asked_during_copy = 0;
    std::uintmax_t written_when_stopped = 0;
    // The temporary file exists only while big.bin is being copied, so seeing it means the
    // question was asked in the middle of that copy. From then on the answer stays true.
    const auto stop = [&] {
        if (!stopping && fs::exists(temp)) {  // the first chunk of big.bin is written
            ++asked_during_copy;
            written_when_stopped = fs::file_size(temp);
            stopping = true;
        }
        return stopping;
    };
    testkit::LogCapture log;
    const Stats stats = backup({}, stop);

    EXPECT_EQ(asked_during_copy, 1);
    EXPECT_GT(written_when_stopped, 0u);
#ifndef _WIN32  // CopyFileExW may size the whole file at once
    EXPECT_LT(written_when_stopped, big.size());
#endif
    EXPECT_TRUE(stats.stopped);
    EXPECT_EQ(stats.new_, 1);
    EXPECT_EQ(stats.updated, 0);
    EXPECT_EQ(stats.archived, 0);
    // An abandoned copy is neither a failure nor an update. a.txt was done before and accounts for
    // the one new file and its one byte; z.txt was not reached.
    EXPECT_EQ(stats.failed, 0);
    EXPECT_TRUE(stats.failures.empty());
    EXPECT_EQ(stats.bytes_copied, 1);
    EXPECT_EQ(read_tree(dst), (Tree{{"docs/a.txt", "a"}, {"docs/big.bin", "old"}}));
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_TRUE(log.contains("INFO backup_engine: The backup was stopped by the user before it finished."));
    EXPECT_FALSE(log.contains("Could not copy"));

    // A later run without a stop starts big.bin from the beginning, and only now moves the old
    // version to the archive.
    const Stats next = backup();
    EXPECT_EQ(next.updated, 1);
    EXPECT_EQ(next.archived, 1);
    Tree after = read_tree(dst);
    EXPECT_TRUE(after["docs/big.bin"] == big);  // not printed: megabytes
    after.erase("docs/big.bin");
    EXPECT_EQ(after, (Tree{{"docs/a.txt", "a"}, {"docs/z.txt", "z"}, {"_archive/2024-05-01/docs/big.bin", "old"}}));
}

TEST_F(EngineRun, StopDuringTheVanishedPhaseStillPrunes) {
    write_tree(src, {{"kept.txt", "k"}});
    write_tree(dst, {{"docs/kept.txt", "k"}, {"docs/v1.txt", "1"}, {"docs/v2.txt", "2"}});
    fs::create_directories(dst / "docs/empty");
    const fs::path first_archived = dst / "_archive" / DAY / "docs/v1.txt";
    // The stop becomes true as soon as v1.txt has reached the archive, so it takes effect before
    // v2.txt. Unlike a stop while copying, this one still lets the empty folders be removed.
    const Stats stats = backup({}, [&] { return fs::exists(first_archived); });
    EXPECT_TRUE(stats.stopped);
    EXPECT_EQ(stats.archived, 1);
    EXPECT_EQ(read_tree(dst),
              (Tree{{"docs/kept.txt", "k"}, {"docs/v2.txt", "2"}, {"_archive/2024-05-01/docs/v1.txt", "1"}}));
    EXPECT_FALSE(fs::exists(dst / "docs/empty"));
}

TEST_F(EngineRun, StopDuringTheScanTouchesNothingAndCountsAsStopped) {
    write_tree(src, {{"a.txt", "a"}});
    write_tree(dst, {{"docs/v.txt", "v"}});
    // Stops at the first question, before any file is listed. v.txt must stay: judged against a
    // listing that was cut short, every copy would look vanished and be archived.
    const Stats stats = backup({}, [] { return true; });
    EXPECT_TRUE(stats.stopped);
    EXPECT_EQ(stats.scanned, 0);
    EXPECT_EQ(read_tree(dst), (Tree{{"docs/v.txt", "v"}}));
}

TEST_F(EngineRun, DestinationThatFailsItsCheckIsNotTouched) {
    write_tree(src, {{"a.txt", "a"}});
    fs::remove(dst / destination::MARKER_NAME);
    // The unfinished file shows that not even the sweep of leftovers runs before the destination
    // has passed its check.
    write_tree(dst, {{"stranger.txt", "s"}, {"leftover.sktmp", "x"}});

    testkit::LogCapture log;
    // Calls run directly, since the backup helper expects a check that passes.
    auto [stats, check] = run(job, {}, {}, DAY);
    EXPECT_EQ(check.code, destination::Code::no_marker);
    EXPECT_EQ(stats.scanned + stats.copied() + stats.archived + stats.failed, 0);
    EXPECT_TRUE(stats.failures.empty());
    EXPECT_EQ(read_tree(dst), (Tree{{"stranger.txt", "s"}, {"leftover.sktmp", "x"}}));
    EXPECT_TRUE(log.contains("ERROR backup_engine: Backup did not start: This folder is not set up as a backup "
                             "destination. (no_marker)"));
    EXPECT_FALSE(log.contains("Backup finished"));

    job.destination = (tmp / "unplugged/backup").string();
    auto [absent_stats, absent] = run(job, {}, {}, DAY);
    EXPECT_EQ(absent.code, destination::Code::missing_path);
    EXPECT_FALSE(fs::exists(tmp / "unplugged"));
}

TEST_F(EngineRun, FailedCopiesAreCountedAndLeaveNoTemporaryFile) {
    write_tree(src, {{"short.txt", "12345"}, {"stuck.txt", "abc"}, {"fine.txt", "ok"}});
    backup();
    testkit::write_file(src / "short.txt", "123456");
    testkit::write_file(src / "stuck.txt", "abcd");
    testkit::write_file(src / "new.txt", "n");

    testkit::LogCapture log;
    Stats stats;
    {
        const detail::FailurePointsReset reset;
        detail::failure_points().temp_size = [](const fs::path& temp, std::int64_t size) {
            return temp.filename() == "short.txt.sktmp" ? size - 1 : size;
        };
        detail::failure_points().rename_error = [](const fs::path& from, const fs::path&) {
            return from.filename() == "stuck.txt.sktmp" ? EACCES : 0;
        };
        stats = backup();
    }

    EXPECT_EQ(stats.failed, 2);
    ASSERT_EQ(stats.failures.size(), 2u);
    EXPECT_EQ(stats.failures[0], std::pair((src / "short.txt").string(), std::string("size mismatch after copy (6 -> 5)")));
    EXPECT_EQ(stats.failures[1].first, (src / "stuck.txt").string());
    EXPECT_THAT(stats.failures[1].second, ::testing::HasSubstr("Permission denied"));
    EXPECT_TRUE(log.contains("WARNING backup_engine: Could not copy " + (src / "short.txt").string() +
                             ": size mismatch after copy (6 -> 5)"));
    // The previous versions are safe in the archive; the names stay absent until the next run.
    EXPECT_EQ(read_tree(dst), (Tree{{"docs/fine.txt", "ok"},
                                   {"docs/new.txt", "n"},
                                   {"_archive/2024-05-01/docs/short.txt", "12345"},
                                   {"_archive/2024-05-01/docs/stuck.txt", "abc"}}));
    EXPECT_EQ(stats.archived, 2);
    EXPECT_EQ(stats.new_, 1);

    const Stats next = backup();
    EXPECT_EQ(next.new_, 2);
    EXPECT_EQ(read_tree(dst / "docs"), (Tree{{"fine.txt", "ok"}, {"new.txt", "n"}, {"short.txt", "123456"}, {"stuck.txt", "abcd"}}));
}

#ifndef _WIN32  // needs a tmpfs mount
// The backup disk is unplugged in the middle of a run: nothing may be created where it was.
TEST_F(EngineRun, DestinationUnpluggedMidRunIsNotRecreated) {
    const fs::path mount_point = tmp / "usb";
    fs::create_directories(mount_point);
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=16m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    bool mounted = true;
    struct Unmount {
        const fs::path& at;
        bool& mounted;
        ~Unmount() {
            if (mounted) {
                ::umount2(at.c_str(), MNT_DETACH);
            }
        }
    } unmount_at_end{mount_point, mounted};

    for (int folder = 0; folder < 5; ++folder) {
        for (int file = 0; file < 10; ++file) {
            testkit::write_file(src / ("f" + std::to_string(folder)) / (std::to_string(file) + ".txt"), "data");
        }
    }
    // Small files are copied on the pool while the next ones are handed out; a file larger than
    // a copy chunk is copied by the run's own thread once all before it are done, and nothing
    // after it is handed out meanwhile. So the first folder is all on the disk when the disk goes.
    testkit::write_file(src / "f0/9.txt", std::string(static_cast<std::size_t>(file_io::COPY_CHUNK_BYTES) + 1, 'd'));
    ASSERT_TRUE(destination::designate(mount_point, JOB_ID, "Test").ok());
    job.destination = mount_point.string();

    testkit::LogCapture log;
    const Stats stats = backup([&](std::int64_t done, std::int64_t, const std::string&) {
        if (done == 11 && mounted) {
            ASSERT_EQ(::umount2(mount_point.c_str(), MNT_DETACH), 0);
            mounted = false;
        }
    });
    EXPECT_FALSE(mounted);
    EXPECT_EQ(stats.new_, 10);
    EXPECT_FALSE(stats.stopped);
    EXPECT_GT(stats.failed, 0);
    ASSERT_FALSE(stats.failures.empty());
    EXPECT_EQ(stats.failures.back(), std::pair(mount_point.string(), std::string("destination folder is no longer available")));
    EXPECT_LE(stats.failed, 2);  // the run stops trying instead of failing every remaining file
    EXPECT_TRUE(log.contains("ERROR backup_engine: The backup folder is no longer available"));
    EXPECT_TRUE(fs::is_empty(mount_point)) << "the run wrote onto the disk underneath";
}
#endif

}  // namespace
