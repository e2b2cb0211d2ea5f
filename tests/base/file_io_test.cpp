/*
 * Checks the file layer against real files, folders, links and pipes in a temporary folder, and
 * the long-path rule on text alone. Many of the layer's calls hand back a std::error_code, so
 * EXPECT_FALSE on such a result means that the call worked and EXPECT_TRUE that it failed as it
 * should; writing or replacing a whole file throws instead. The fixture supplies the folder, the
 * links and a sorted listing. Tests prepare entries with the test kit or std::filesystem and
 * mostly read results back the same way, so that the layer is not its own only witness.
 * Preprocessor branches hold what differs between Windows and POSIX.
 */
#include "base/file_io.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace strandkeep {
namespace {

namespace fs = std::filesystem;
using file_io::Kind;
using file_io::Path;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

// The system's code for a failure, as this layer reports it.
struct Code {
    // An errno value; system_code() uses it everywhere but on Windows.
    int posix;
    unsigned long windows;
};

// Two error_code objects are equal only when both value and category match, so tests that compare
// with this result also pin the category: generic for errno values on POSIX, system for Windows
// codes. The right number in the other category would fail the comparison.
std::error_code system_code(Code code) {
#ifdef _WIN32
    return {static_cast<int>(code.windows), std::system_category()};
#else
    return {code.posix, std::generic_category()};
#endif
}

constexpr Code EXISTS{EEXIST, 80};      // ERROR_FILE_EXISTS
constexpr Code TOO_LARGE{EFBIG, 223};  // ERROR_FILE_TOO_LARGE

// Turns a kind into a word, so that a failed comparison prints "link" and "file" instead of raw
// bytes of an enum. The switch has no default, which lets a compiler warn when a new kind is not
// handled here.
std::string kind_name(Kind kind) {
    switch (kind) {
        case Kind::missing:
            return "missing";
        case Kind::folder:
            return "folder";
        case Kind::file:
            return "file";
        case Kind::link:
            return "link";
        case Kind::special:
            return "special";
        case Kind::other:
            return "other";
    }
    // Reached only by a value that is none of the cases above.
    return "?";
}

// Skips the test where no symbolic link can be made.
#define LINK_OR_SKIP(target, link)                                               \
    do {                                                                         \
        if (!make_link(target, link)) {                                          \
            GTEST_SKIP() << "symbolic links cannot be made here";                \
        }                                                                        \
    } while (false)

// Base of the tests that touch the disk. The test framework builds a new fixture object for each
// test, so no test sees entries that another one left in tmp.
class FileIo : public ::testing::Test {
protected:
    // Makes a symbolic link at `link` to `target`; false where the system makes none (Wine).
    static bool make_link(const fs::path& target, const fs::path& link) {
        // Windows has separate link types for folders and files, so the target is looked at first
        // and should exist before its link is made. A missing target counts as no folder and gets
        // a file link, which is how the dangling link below comes about.
        std::error_code error;
        if (fs::is_directory(target)) {
            fs::create_directory_symlink(target, link, error);
        } else {
            fs::create_symlink(target, link, error);
        }
        return !error;
    }

    // name -> kind of every entry of a folder, as its listing gives them.
    static std::map<std::string, std::string> listing(file_io::Folder& folder) {
        // A map sorts by name, so the order in which the system lists a folder does not matter to
        // the comparisons. Listing uses up the folder's position: a test that wants a second
        // listing opens the folder again.
        std::map<std::string, std::string> kinds;
        file_io::Folder::Entry entry;
        while (folder.next(entry)) {
            // The name is copied into the key because the same entry object is filled again by the
            // next call.
            kinds[std::string(entry.name)] = kind_name(entry.kind);
        }
        // next() returns false at the end and after a failure alike; only error() tells a complete
        // listing from one that broke off.
        EXPECT_FALSE(folder.error()) << folder.error().message();
        return kinds;
    }

    TempDir tmp;
};

// Works on text alone, so the Windows rule is checked on every system. "C:\" has 3 characters:
// with 236 more the path has 239 and stays as it is, with 237 more it has 240 and gets the prefix.
// The share has 15 + 230 = 245 characters, and its two leading backslashes give way to the UNC
// form of the prefix. A path that already carries the prefix is not given a second one, however
// long it is.
TEST(FileIoPaths, LongPathTextPrefixesOnlyLongAbsolutePaths) {
    const std::wstring at_239 = L"C:\\" + std::wstring(236, L'a');
    const std::wstring at_240 = L"C:\\" + std::wstring(237, L'a');
    const std::wstring share = L"\\\\server\\share\\" + std::wstring(230, L'b');
    const std::wstring prefixed = L"\\\\?\\C:\\" + std::wstring(300, L'c');
    const struct {
        std::wstring absolute;
        std::wstring expected;
    } cases[] = {
        {at_239, at_239},
        {at_240, L"\\\\?\\" + at_240},
        {share, L"\\\\?\\UNC\\server\\share\\" + std::wstring(230, L'b')},
        {prefixed, prefixed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(file_io::long_path_text(c.absolute), c.expected) << c.absolute.size();
    }
}

#ifndef _WIN32
// Changes HOME for the whole process and puts it back at the end. The checks are EXPECT and not
// ASSERT, because an ASSERT that failed would return before the restore and leave later tests with
// a wrong HOME.
TEST(FileIoPaths, HomeFolderIsHomeElseTheUserDatabasesEntry) {
    const char* saved = std::getenv("HOME");
    // Copied now, since the text that getenv points to may change or go away with the next setenv.
    const std::string kept = saved ? saved : "";
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(file_io::home_folder(), file_io::Path("/home/someone"));
    ::setenv("HOME", "", 1);  // empty counts as unset
    const file_io::Path from_database = file_io::home_folder();
    ::unsetenv("HOME");
    // The empty and the unset variable must lead to the same folder; no fixed path can be expected
    // here, as it depends on the user who runs the test.
    EXPECT_EQ(file_io::home_folder(), from_database);
    EXPECT_TRUE(from_database.is_absolute()) << from_database;
    // When HOME was not set at the start, the unsetenv above has already restored that state.
    if (saved) {
        ::setenv("HOME", kept.c_str(), 1);
    }
}

TEST_F(FileIo, CreateFoldersGivesEachNewFolderTheModeAndLeavesTheOthers) {
    // The existing folder gets a mode that differs from the requested 0700, so a call that also
    // changed folders it did not make would be noticed.
    fs::permissions(tmp.path(), fs::perms(0755));
    ASSERT_FALSE(file_io::create_folders(tmp / "a/b", 0700));
    // The mask keeps the nine permission bits only, so a set-group-id bit that a new folder may
    // inherit from its parent does not disturb the comparison.
    const auto mode_of = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; };
    EXPECT_EQ(mode_of(tmp.path()), fs::perms(0755));
    EXPECT_EQ(mode_of(tmp / "a"), fs::perms(0700));
    EXPECT_EQ(mode_of(tmp / "a/b"), fs::perms(0700));
}
#endif

TEST_F(FileIo, StatusTellsFilesFoldersAndMissingEntries) {
    write_file(tmp / "file.txt", "12345");
    fs::create_directory(tmp / "folder");
    // A folder's size must come back as 0, although stat on POSIX commonly gives folders a size of
    // their own. The missing entry is the one row where an error is expected along with the kind.
    const struct {
        const char* name;
        Kind kind;
        std::int64_t size;
    } cases[] = {{"file.txt", Kind::file, 5}, {"folder", Kind::folder, 0}, {"missing", Kind::missing, 0}};
    for (const auto& c : cases) {
        std::error_code error;
        const file_io::Info info = file_io::status(tmp / c.name, error);
        EXPECT_EQ(kind_name(info.kind), kind_name(c.kind)) << c.name;
        EXPECT_EQ(info.size, c.size) << c.name;
        EXPECT_EQ(static_cast<bool>(error), c.kind == Kind::missing) << c.name;
        EXPECT_EQ(file_io::exists(tmp / c.name), c.kind != Kind::missing) << c.name;
        EXPECT_EQ(file_io::is_folder(tmp / c.name), c.kind == Kind::folder) << c.name;
        EXPECT_EQ(file_io::is_real_folder(tmp / c.name), c.kind == Kind::folder) << c.name;
        EXPECT_FALSE(file_io::is_link(tmp / c.name)) << c.name;
    }
    // Seconds since the epoch: the file was written just now.
    std::error_code error;
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Ten minutes of tolerance allow for a file system clock that is a little off, yet a time
    // counted from another epoch, such as the 1601 of Windows file times, or in another unit would
    // miss by far.
    EXPECT_NEAR(file_io::status(tmp / "file.txt", error).mtime, now, 600.0);
}

TEST_F(FileIo, StatusNeverFollowsALinkTargetStatusDoes) {
    write_file(tmp / "file.txt", "12345");
    fs::create_directory(tmp / "folder");
    // Where links cannot be made the macro returns from the test body itself, so it has to stand
    // directly in a test and not in a helper function.
    LINK_OR_SKIP(tmp / "file.txt", tmp / "to-file");
    LINK_OR_SKIP(tmp / "folder", tmp / "to-folder");
    // Nothing is ever created at "gone", which makes this link dangle.
    LINK_OR_SKIP(tmp / "gone", tmp / "dangling");
    // The dangling link shows the difference between the questions: status() finds a link without
    // an error and exists() says true, while target_status() says missing. is_folder() goes by the
    // target and is_real_folder() by the entry itself, so "to-folder" is a folder to the first and
    // not to the second.
    const struct {
        const char* name;
        Kind target;
        bool is_folder;
    } cases[] = {{"to-file", Kind::file, false}, {"to-folder", Kind::folder, true}, {"dangling", Kind::missing, false}};
    for (const auto& c : cases) {
        std::error_code error;
        EXPECT_EQ(kind_name(file_io::status(tmp / c.name, error).kind), "link") << c.name;
        EXPECT_FALSE(error) << c.name;
        EXPECT_EQ(kind_name(file_io::target_status(tmp / c.name, error).kind), kind_name(c.target)) << c.name;
        EXPECT_TRUE(file_io::exists(tmp / c.name)) << c.name;
        EXPECT_TRUE(file_io::is_link(tmp / c.name)) << c.name;
        EXPECT_FALSE(file_io::is_real_folder(tmp / c.name)) << c.name;
        EXPECT_EQ(file_io::is_folder(tmp / c.name), c.is_folder) << c.name;
    }
    std::error_code error;
    // The 5 bytes are those of "12345" in the target; a link's own size on POSIX is the length of
    // the path it holds.
    EXPECT_EQ(file_io::target_status(tmp / "to-file", error).size, 5);
}

TEST_F(FileIo, FolderListsEachEntryWithItsOwnKind) {
    write_file(tmp / "dir/file.txt", "12345");
    fs::create_directory(tmp / "dir/sub");
    file_io::Folder plain(tmp / "dir");
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    EXPECT_EQ(listing(plain), (std::map<std::string, std::string>{{"file.txt", "file"}, {"sub", "folder"}}));

    // Opened anew because the listing above has read the first object to its end. Asking for a
    // single entry by name needs no listing before it.
    file_io::Folder folder(tmp / "dir");
    std::error_code error;
    const file_io::Info info = folder.info("file.txt", error);
    EXPECT_FALSE(error);
    EXPECT_EQ(info.size, 5);
    EXPECT_EQ(kind_name(folder.info("sub", error).kind), "folder");
    EXPECT_EQ(kind_name(folder.info("nothing", error).kind), "missing");
    // Looks at the error of the last call, the one for "nothing": a missing entry gives both a
    // kind and an error.
    EXPECT_TRUE(error);

    // Opens a level below an open folder by its name alone; path() still gives the joined path,
    // for messages and comparisons.
    file_io::Folder sub(folder, "sub");
    EXPECT_TRUE(sub.ok()) << sub.error().message();
    EXPECT_EQ(sub.path(), tmp / "dir" / "sub");
    // The constructor does not throw here. The object exists but is unusable, which ok() and
    // error() tell.
    file_io::Folder missing(folder, "nothing");
    EXPECT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error());
}

TEST_F(FileIo, FolderListsLinksAndSpecialEntriesWithoutFollowing) {
    write_file(tmp / "outside/file.txt", "12345");
    fs::create_directory(tmp / "dir");
    LINK_OR_SKIP(tmp / "outside/file.txt", tmp / "dir/to-file");
    LINK_OR_SKIP(tmp / "outside", tmp / "dir/to-folder");
    std::map<std::string, std::string> expected{{"to-file", "link"}, {"to-folder", "link"}};
#ifndef _WIN32
    // The kind has to be found without a blocking open: opening a pipe for reading waits for a
    // writer, and there is none.
    ASSERT_EQ(::mkfifo((tmp / "dir/pipe").c_str(), 0644), 0);
    expected["pipe"] = "special";
#endif
    file_io::Folder folder(tmp / "dir");
    ASSERT_TRUE(folder.ok());
    EXPECT_EQ(listing(folder), expected);

    std::error_code error;
    EXPECT_EQ(kind_name(folder.info("to-file", error).kind), "link");
    // target() follows the link where info() does not: one name, two answers.
    const file_io::Info target = folder.target("to-file", error);
    EXPECT_EQ(kind_name(target.kind), "file");
    EXPECT_EQ(target.size, 5);
    EXPECT_EQ(kind_name(folder.target("to-folder", error).kind), "folder");
}

// The two ways to open a folder differ. Below an open folder a link is refused with no choice
// offered, which keeps a walk through a tree from leaving it. By path, the second argument
// decides, so that a start folder may itself be a link.
TEST_F(FileIo, FolderOpensALinkToAFolderOnlyWhenAskedTo) {
    write_file(tmp / "outside/secret.txt", "s");
    fs::create_directory(tmp / "dir");
    LINK_OR_SKIP(tmp / "outside", tmp / "dir/link");

    file_io::Folder parent(tmp / "dir");
    file_io::Folder below(parent, "link");
    EXPECT_FALSE(below.ok()) << "a link below a folder is never entered";
    EXPECT_TRUE(below.error());

    file_io::Folder refused(tmp / "dir/link", false);
    EXPECT_FALSE(refused.ok());
    file_io::Folder start(tmp / "dir/link", true);
    ASSERT_TRUE(start.ok()) << start.error().message();
    EXPECT_EQ(listing(start), (std::map<std::string, std::string>{{"secret.txt", "file"}}));
}

TEST_F(FileIo, RemoveTreeDeletesLinksInsideWithoutEnteringThem) {
    write_file(tmp / "outside/precious.txt", "keep");
    write_file(tmp / "tree/a/b/deep.txt", "x");
    write_file(tmp / "tree/read-only.txt", "r");
    // On POSIX the right to delete comes from the folder and this file is no obstacle. On Windows
    // the attribute blocks the deletion until it is cleared, so the call has to deal with it.
    fs::permissions(tmp / "tree/read-only.txt", fs::perms::owner_read);  // the read-only attribute on Windows
    // Where the system makes links (not under Wine), the tree holds two.
    make_link(tmp / "outside", tmp / "tree/a/folder-link");
    make_link(tmp / "outside/precious.txt", tmp / "tree/file-link");

    Path failed;
    EXPECT_FALSE(file_io::remove_tree(tmp / "tree", &failed)) << failed;
    EXPECT_FALSE(fs::exists(tmp / "tree"));
    // Had the removal entered folder-link, or acted on the target of file-link, this file would be
    // gone.
    EXPECT_EQ(read_file(tmp / "outside/precious.txt"), "keep");
}

TEST_F(FileIo, RemoveTreeAndRemoveFolderRefuseALinkToAFolder) {
    write_file(tmp / "outside/precious.txt", "keep");
    LINK_OR_SKIP(tmp / "outside", tmp / "link");
    // Both folder calls must fail on the link and leave link and target in place. The
    // remove_file() further down is the call that takes the link away, and again only the link.
    EXPECT_TRUE(file_io::remove_tree(tmp / "link"));
    EXPECT_TRUE(file_io::remove_folder(tmp / "link"));
    EXPECT_TRUE(fs::is_symlink(tmp / "link"));
    EXPECT_EQ(read_file(tmp / "outside/precious.txt"), "keep");
    EXPECT_FALSE(file_io::remove_file(tmp / "link"));
    // symlink_status looks at the name itself. A plain fs::exists(path) would follow a link that
    // was still there and answer for its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "link")));
    EXPECT_EQ(read_file(tmp / "outside/precious.txt"), "keep");
}

TEST_F(FileIo, RemoveTreeReportsWhatItCouldNotDelete) {
    Path failed;
    // A tree that does not exist is a failure and not a silent success, and the path reported is
    // the root itself. A plain file given as the root is refused and kept.
    EXPECT_TRUE(file_io::remove_tree(tmp / "missing", &failed));
    EXPECT_EQ(failed, tmp / "missing");
    write_file(tmp / "file.txt", "f");
    EXPECT_TRUE(file_io::remove_tree(tmp / "file.txt"));
    EXPECT_TRUE(fs::exists(tmp / "file.txt"));
}

TEST_F(FileIo, RemoveFileClearsAReadOnlyAttributeAndRemoveFolderNeedsAnEmptyFolder) {
    write_file(tmp / "read-only.txt", "r");
    fs::permissions(tmp / "read-only.txt", fs::perms::owner_read);
    EXPECT_FALSE(file_io::remove_file(tmp / "read-only.txt"));
    EXPECT_FALSE(fs::exists(tmp / "read-only.txt"));
    // The file is already gone: removing a missing file is reported as a failure, so a caller that
    // does not mind has to sort that out itself.
    EXPECT_TRUE(file_io::remove_file(tmp / "read-only.txt"));

    write_file(tmp / "full/x", "x");
    EXPECT_TRUE(file_io::remove_folder(tmp / "full"));
    fs::create_directory(tmp / "empty");
    EXPECT_FALSE(file_io::remove_folder(tmp / "empty"));
    EXPECT_FALSE(fs::exists(tmp / "empty"));
}

// The start of each row's name chooses what lies at the path first: nothing, an old file, or a
// link to target.txt. Without replace_existing, an existing entry of either sort must give the
// "exists" error; with it, the entry itself is replaced by a new regular file. target.txt is
// compared after every row, because a write through a link would turn "precious" into "new".
TEST_F(FileIo, CreateExclusiveNeverWritesThroughALink) {
    write_file(tmp / "target.txt", "precious");
    const struct {
        const char* name;
        bool replace_existing;
        bool created;
    } cases[] = {{"fresh", false, true},         {"file-kept", false, false}, {"file-replaced", true, true},
                 {"link-kept", false, false},    {"link-replaced", true, true}};
    for (const auto& c : cases) {
        const std::string name = c.name;
        const fs::path path = tmp / name;
        // rfind with position 0 can match only at the very start, so this asks whether the name
        // begins with the prefix.
        if (name.rfind("file-", 0) == 0) {
            write_file(path, "old");
        } else if (name.rfind("link-", 0) == 0) {
            // A skip here ends the whole test, but the rows without links come first in the table
            // and have run by then.
            LINK_OR_SKIP(tmp / "target.txt", path);
        }
        std::error_code error;
        file_io::File file = file_io::File::create_exclusive(path, error, c.replace_existing);
        EXPECT_EQ(file.ok(), c.created) << name;
        if (c.created) {
            EXPECT_FALSE(file.write_all("new")) << name;
            EXPECT_FALSE(file.close()) << name;
            EXPECT_EQ(read_file(path), "new") << name;
            EXPECT_FALSE(fs::is_symlink(path)) << name;
        } else {
            EXPECT_EQ(error, system_code(EXISTS)) << name << ": " << error.message();
        }
        EXPECT_EQ(read_file(tmp / "target.txt"), "precious") << name;
    }
    // A folder at the name is no leftover: the failure names why it could not be removed.
    fs::create_directory(tmp / "folder");
    std::error_code error;
    EXPECT_FALSE(file_io::File::create_exclusive(tmp / "folder", error, true).ok());
    // The expected code is obtained by trying the removal directly, since systems differ in the
    // error they give for unlinking a folder. This attempt fails too, and the next line confirms
    // that the folder is still there.
    EXPECT_EQ(error, file_io::remove_file(tmp / "folder")) << error.message();
    EXPECT_TRUE(fs::is_directory(tmp / "folder"));
}

TEST_F(FileIo, ReadWholeFileStopsAtTheSizeLimit) {
    write_file(tmp / "ten.txt", "0123456789");
    // The limit is inclusive: 10 bytes pass a limit of 10 and fail a limit of 9. A file over the
    // limit yields no bytes and an error, not its first part.
    const struct {
        std::size_t limit;
        bool read;
    } cases[] = {{10, true}, {1000000, true}, {9, false}, {0, false}};
    for (const auto& c : cases) {
        std::error_code error;
        const auto bytes = file_io::read_whole_file(tmp / "ten.txt", c.limit, error);
        EXPECT_EQ(bytes.has_value(), c.read) << c.limit;
        if (c.read) {
            EXPECT_EQ(*bytes, "0123456789");
            EXPECT_FALSE(error);
        } else {
            EXPECT_EQ(error, system_code(TOO_LARGE)) << c.limit << ": " << error.message();
        }
    }
    std::error_code error;
    EXPECT_FALSE(file_io::read_whole_file(tmp / "missing", 100, error));
    EXPECT_TRUE(error);
    write_file(tmp / "empty", "");
    // An empty file fits a limit of 0 and gives an empty string. A result without a value would
    // not equal std::string(), so this also tells "read nothing" from "failed".
    EXPECT_EQ(file_io::read_whole_file(tmp / "empty", 0, error), std::string());
}

TEST_F(FileIo, WholeFileWriteReplaceAndAppend) {
    file_io::write_whole_file(tmp / "a.txt", "first");
    // The second text is shorter on purpose: without truncation the file would hold "2ndst".
    file_io::write_whole_file(tmp / "a.txt", "2nd");
    EXPECT_EQ(read_file(tmp / "a.txt"), "2nd");
    // The missing parent folder is not created on the way; the call throws instead.
    EXPECT_THROW(file_io::write_whole_file(tmp / "missing/a.txt", "x"), fs::filesystem_error);

    file_io::write_whole_file(tmp / "b.txt", "replacement");
    file_io::replace_file(tmp / "b.txt", tmp / "a.txt");
    EXPECT_EQ(read_file(tmp / "a.txt"), "replacement");
    // The first replacement moved b.txt away, so this one has no source and must throw.
    EXPECT_THROW(file_io::replace_file(tmp / "b.txt", tmp / "a.txt"), fs::filesystem_error);

    // Each pass opens the log afresh, so the second line survives next to the first only if
    // writing starts at the end of the existing file.
    for (const char* line : {"one\n", "two\n"}) {
        std::error_code error;
        file_io::File log = file_io::File::open_append(tmp / "log.txt", error);
        ASSERT_TRUE(log.ok()) << error.message();
        EXPECT_FALSE(log.write_all(line));
        // The size asked of the open file must agree with what a second reader finds by path, 4
        // bytes after the first line and 8 after the second, before this file is closed.
        EXPECT_EQ(log.info(error).size, static_cast<std::int64_t>(read_file(tmp / "log.txt").size()));
    }
    EXPECT_EQ(read_file(tmp / "log.txt"), "one\ntwo\n");
}

TEST_F(FileIo, OpenFollowsALinkUnlessToldNot) {
    write_file(tmp / "target.txt", "content");
    LINK_OR_SKIP(tmp / "target.txt", tmp / "link");
    std::error_code error;
    file_io::File followed = file_io::File::open(tmp / "link", error);
    ASSERT_TRUE(followed.ok()) << error.message();
    char buffer[16];
    // The buffer has room for more than the 7 bytes of "content", so the count returned is the
    // length of the target and not the size of the buffer.
    EXPECT_EQ(followed.read(buffer, sizeof buffer, error), 7u);

    file_io::File refused = file_io::File::open(tmp / "link", error, {.follow_link = false});
    EXPECT_FALSE(refused.ok());
    EXPECT_TRUE(error);
    file_io::Folder folder(tmp.path());
    // Opening by name in an open folder follows the same option as opening by path: refused here,
    // followed by default in the next line.
    EXPECT_FALSE(file_io::File::open_in(folder, "link", error, {.follow_link = false}).ok());
    EXPECT_TRUE(file_io::File::open_in(folder, "link", error).ok());
}

TEST_F(FileIo, OpenRegularOnlyRefusesFoldersAndReadsFiles) {
    write_file(tmp / "file.txt", "abc");
    fs::create_directory(tmp / "folder");
    const file_io::OpenOptions regular{.follow_link = false, .regular_only = true};
    std::error_code error;
    file_io::File file = file_io::File::open(tmp / "file.txt", error, regular);
    ASSERT_TRUE(file.ok()) << error.message();
    char buffer[8];
    EXPECT_EQ(file.read(buffer, sizeof buffer, error), 3u);
    // The end of the file is a count of 0 with no error set; a reading loop needs both to tell the
    // end from a failure.
    EXPECT_EQ(file.read(buffer, sizeof buffer, error), 0u);
    EXPECT_FALSE(error);
    EXPECT_FALSE(file_io::File::open(tmp / "folder", error, regular).ok());
    EXPECT_TRUE(error);
    file_io::Folder folder(tmp.path());
    EXPECT_TRUE(file_io::File::open_in(folder, "file.txt", error, regular).ok());
    EXPECT_FALSE(file_io::File::open_in(folder, "folder", error, regular).ok());
}

#ifndef _WIN32
// Opening a pipe for reading would wait for a writer for ever: it must fail at once instead.
TEST_F(FileIo, OpenRegularOnlyRefusesAPipeWithoutWaiting) {
    // No process holds the other end of this pipe, so an open that waited would hang the test
    // instead of failing an expectation. Both ways of opening, by path and in an open folder, must
    // refuse it with the same code.
    ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0644), 0);
    const file_io::OpenOptions regular{.follow_link = false, .regular_only = true};
    std::error_code error;
    EXPECT_FALSE(file_io::File::open(tmp / "pipe", error, regular).ok());
    EXPECT_EQ(error, std::errc::invalid_argument);
    file_io::Folder folder(tmp.path());
    EXPECT_FALSE(file_io::File::open_in(folder, "pipe", error, regular).ok());
    EXPECT_EQ(error, std::errc::invalid_argument);
}
#endif

TEST_F(FileIo, CopyKeepsContentTimeAndPermissions) {
    const std::string content(300000, 'x');  // more than one buffer
    write_file(tmp / "source.bin", content);
    // The time is moved back by more than two days, so a copy that merely kept the moment of its
    // own making could not pass. It is set after the content is written, since writing would renew
    // it.
    const auto mtime = fs::last_write_time(tmp / "source.bin") - std::chrono::hours(50) - std::chrono::milliseconds(250);
    fs::last_write_time(tmp / "source.bin", mtime);
#ifdef _WIN32
    fs::permissions(tmp / "source.bin", fs::perms::owner_read);  // the read-only attribute
#else
    // Set-user-id on top of 0751: the copy has to keep the 0751 and drop the leading 4.
    ASSERT_EQ(::chmod((tmp / "source.bin").c_str(), 04751), 0);
#endif
    // Something already stands at the destination; the copy has to replace it and leave nothing of
    // it behind.
    write_file(tmp / "copy.bin", "a leftover of an earlier copy");

    std::error_code error;
    Path failed;
    const auto sizes = file_io::copy_with_metadata(tmp / "source.bin", tmp / "copy.bin", error, failed);
    ASSERT_TRUE(sizes) << error.message() << " " << failed;
    EXPECT_EQ(sizes->source, static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(sizes->copy, static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(read_file(tmp / "copy.bin"), content);
    EXPECT_EQ(file_io::status(tmp / "copy.bin", error).mtime, file_io::status(tmp / "source.bin", error).mtime);
#ifdef _WIN32
    EXPECT_EQ(fs::status(tmp / "copy.bin").permissions() & fs::perms::owner_write, fs::perms::none);
#else
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "copy.bin").c_str(), &st), 0);
    // The mask includes the set-id and sticky bits. With 0777 a copy that had wrongly kept 04751
    // would look right.
    EXPECT_EQ(st.st_mode & 07777, 0751u) << "permission bits without set-id bits";
#endif
}

// The copy asks its stop test between chunks: a copy told to go on asks about once per chunk and
// finishes; one told to stop after its first chunk ends unfinished, naming the copy.
TEST_F(FileIo, CopyAsksBetweenChunksAndEndsWhenToldToStop) {
    if (testkit::running_under_wine()) {
        GTEST_SKIP() << testkit::WINE_COPY_PROGRESS;
    }
    const std::int64_t chunks = 4;
    // Four full chunks and 5 bytes make five pieces with four gaps between them, so a question
    // asked between pieces is asked four times.
    const std::string content(static_cast<std::size_t>(chunks * file_io::COPY_CHUNK_BYTES + 5), 'c');
    write_file(tmp / "big.bin", content);
    std::error_code error;
    Path failed;

    int asked = 0;
    const auto sizes = file_io::copy_with_metadata(tmp / "big.bin", tmp / "whole.bin", error, failed, [&] {
        ++asked;
        return false;
    });
    ASSERT_TRUE(sizes) << error.message();
    EXPECT_EQ(read_file(tmp / "whole.bin"), content);
    EXPECT_GE(asked, 1);
#ifndef _WIN32  // CopyFileExW chooses its own chunks
    EXPECT_EQ(asked, chunks);
#endif

    // The counter starts over, and the test below answers "stop" at the first question. The count
    // must then stay at 1, which shows that no further chunk was copied after the answer.
    asked = 0;
    EXPECT_FALSE(file_io::copy_with_metadata(tmp / "big.bin", tmp / "part.bin", error, failed, [&] {
        ++asked;
        return true;
    }));
    EXPECT_EQ(asked, 1);
    // A stop on request has its own recognisable error, distinct from the one for a source that is
    // no regular file, so a caller can treat the two differently.
    EXPECT_TRUE(file_io::says_interrupted(error)) << error.message();
    EXPECT_FALSE(file_io::says_not_regular(error));
    EXPECT_EQ(failed, tmp / "part.bin");
}

// A copy from one open folder into another: the source is opened relative to its folder (a link
// there to a file is copied as its target), and the copy is made with its final permission bits,
// including bits that the umask would take from a new file.
TEST_F(FileIo, CopyBetweenOpenFoldersKeepsContentTimeAndEveryPermissionBit) {
    fs::create_directories(tmp / "from");
    fs::create_directories(tmp / "to");
    const file_io::Folder from(tmp / "from");
    const file_io::Folder to(tmp / "to");
    ASSERT_TRUE(from.ok() && to.ok());
    // With the common umask of 022 a new file asked for with 0777 ends up as 0755, and 0664 as
    // 0644, so the copy has to set these modes explicitly. 06755 loses only its set-id bits. 0444
    // shows that a copy can be filled although its final mode does not allow writing.
    const struct {
        const char* name;
        unsigned mode;
        unsigned copied;
    } cases[] = {{"plain.txt", 0644, 0644}, {"private.txt", 0600, 0600}, {"open.txt", 0777, 0777},
                 {"group.txt", 0664, 0664}, {"setid.txt", 06755, 0755}, {"read-only.txt", 0444, 0444}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(tmp / "from" / c.name, c.name);
#ifndef _WIN32
        // chmod is not subject to the umask, so the source has exactly the bits of its row.
        ASSERT_EQ(::chmod((tmp / "from" / c.name).c_str(), c.mode), 0);
#endif
        std::error_code error;
        Path failed;
        const auto sizes = file_io::copy_into(from, c.name, to, c.name, error, failed);
        ASSERT_TRUE(sizes) << error.message() << " " << failed;
        EXPECT_EQ(sizes->source, static_cast<std::int64_t>(std::string(c.name).size()));
        EXPECT_EQ(sizes->copy, sizes->source);
        EXPECT_EQ(read_file(tmp / "to" / c.name), c.name);
        EXPECT_EQ(file_io::status(tmp / "to" / c.name, error).mtime, file_io::status(tmp / "from" / c.name, error).mtime);
#ifndef _WIN32
        struct stat st {};
        ASSERT_EQ(::stat((tmp / "to" / c.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.copied);
#endif
    }
    std::error_code error;
    Path failed;
    EXPECT_FALSE(file_io::copy_into(from, "missing.txt", to, "missing.txt", error, failed));
    // The reported path is put together from the open folder's path and the name, though the call
    // was given only the name.
    EXPECT_EQ(failed, tmp / "from" / "missing.txt");
    write_file(tmp / "target.txt", "target");
    if (make_link(tmp / "target.txt", tmp / "from" / "link.txt")) {
        ASSERT_TRUE(file_io::copy_into(from, "link.txt", to, "link.txt", error, failed)) << error.message();
        // A link in the source folder is read through to its file, and the copy is a regular file
        // of its own.
        EXPECT_FALSE(fs::is_symlink(tmp / "to" / "link.txt"));
        EXPECT_EQ(read_file(tmp / "to" / "link.txt"), "target");
    }
}

TEST_F(FileIo, CopyNamesTheSideThatFailed) {
    write_file(tmp / "source.txt", "s");
#ifdef _WIN32
    const char* const unwritable_copy_fails_on = "source.txt";  // the copy call does not say which side
#else
    // Here the source opens without trouble and the copy cannot be made, because copying does not
    // create the missing parent folder; the path reported is therefore the copy's.
    const char* const unwritable_copy_fails_on = "no-folder/copy.txt";
#endif
    const struct {
        const char* from;
        const char* to;
        const char* failed;
    } cases[] = {{"missing.txt", "copy.txt", "missing.txt"}, {"source.txt", "no-folder/copy.txt", unwritable_copy_fails_on}};
    for (const auto& c : cases) {
        std::error_code error;
        // Made anew for each row, so a path left by the row before cannot satisfy the check.
        Path failed;
        EXPECT_FALSE(file_io::copy_with_metadata(tmp / c.from, tmp / c.to, error, failed)) << c.from;
        EXPECT_TRUE(error) << c.from;
        EXPECT_EQ(failed, tmp / c.failed);
    }
}

TEST_F(FileIo, CopyReplacesALinkAtTheDestinationNotItsTarget) {
    write_file(tmp / "source.txt", "new");
    write_file(tmp / "precious.txt", "keep");
    LINK_OR_SKIP(tmp / "precious.txt", tmp / "copy.txt");
    std::error_code error;
    Path failed;
    ASSERT_TRUE(file_io::copy_with_metadata(tmp / "source.txt", tmp / "copy.txt", error, failed)) << error.message();
    EXPECT_FALSE(fs::is_symlink(tmp / "copy.txt"));
    EXPECT_EQ(read_file(tmp / "copy.txt"), "new");
    // Had the copy been written through the link, this file would now hold "new" and copy.txt
    // would still be a link.
    EXPECT_EQ(read_file(tmp / "precious.txt"), "keep");
}

TEST_F(FileIo, RenameReplacesOnlyWhenAsked) {
    // Covers the four combinations of an existing target and the replace flag. Only an existing
    // target without replace is refused, and then both files must be as before: the target still
    // reads "to" and the source is still at its old name.
    const struct {
        bool target_exists;
        bool replace;
        bool renamed;
    } cases[] = {{false, false, true}, {false, true, true}, {true, true, true}, {true, false, false}};
    int number = 0;
    for (const auto& c : cases) {
        const fs::path from = tmp / ("from" + std::to_string(number));
        // The counter moves on after both names are built, so each row has its own pair of files
        // and the messages below count rows from 1.
        const fs::path to = tmp / ("to" + std::to_string(number++));
        write_file(from, "from");
        if (c.target_exists) {
            write_file(to, "to");
        }
        const std::error_code error = file_io::rename(from, to, c.replace);
        EXPECT_EQ(!error, c.renamed) << number << ": " << error.message();
        EXPECT_EQ(read_file(to), c.renamed ? "from" : "to") << number;
        EXPECT_EQ(fs::exists(from), !c.renamed) << number;
    }
    fs::create_directory(tmp / "folder");
    EXPECT_FALSE(file_io::rename(tmp / "folder", tmp / "moved", false));
    EXPECT_TRUE(fs::is_directory(tmp / "moved"));
}

TEST_F(FileIo, CreateFoldersMakesEveryMissingLevel) {
    EXPECT_FALSE(file_io::create_folders(tmp / "a/b/c"));
    EXPECT_TRUE(fs::is_directory(tmp / "a/b/c"));
    // Creating a whole chain that already exists succeeds, whereas create_folder(), which makes a
    // single level, reports file_exists a few lines down. A caller that must know whether the
    // folder is new needs the second one.
    EXPECT_FALSE(file_io::create_folders(tmp / "a/b/c")) << "an existing folder is no failure";
    // The trailing slash gives the path an empty last part, which must not count as one more
    // folder to make.
    EXPECT_FALSE(file_io::create_folders(tmp / "a/b/d/"));
    EXPECT_TRUE(fs::is_directory(tmp / "a/b/d"));
    EXPECT_EQ(file_io::create_folder(tmp / "a"), std::errc::file_exists);

    write_file(tmp / "file", "f");
    // A regular file at the name is a failure, unlike an existing folder, and so is a file further
    // up the path.
    EXPECT_TRUE(file_io::create_folders(tmp / "file"));
    EXPECT_TRUE(file_io::create_folders(tmp / "file/below"));
    EXPECT_FALSE(fs::exists(tmp / "file/below"));
}

TEST_F(FileIo, CreateUniqueMakesNewFilesWithThePrefixAndSuffix) {
    std::set<Path> paths;
    for (int i = 0; i < 3; ++i) {
        Path path;
        std::error_code error;
        file_io::File file = file_io::File::create_unique(tmp.path(), "update_", path, error, ".exe");
        ASSERT_TRUE(file.ok()) << error.message();
        EXPECT_FALSE(file.write_all("x"));
        EXPECT_EQ(path.parent_path(), tmp.path());
        const std::string name = path.filename().string();
        // Prefix and suffix stand around six varying characters: 7 + 6 + 4 = 17 for this pair.
        EXPECT_EQ(name.size(), std::string("update_XXXXXX.exe").size()) << name;
        EXPECT_EQ(name.rfind("update_", 0), 0u) << name;
        EXPECT_EQ(path.extension(), ".exe");
        paths.insert(path);
    }
    // A set drops duplicates, so three entries mean three different names, each made while the
    // earlier files still existed.
    EXPECT_EQ(paths.size(), 3u);
    Path path;
    std::error_code error;
    EXPECT_FALSE(file_io::File::create_unique(tmp / "missing", "x", path, error).ok());
    EXPECT_TRUE(error);
}

TEST_F(FileIo, HardLinkSharesTheContent) {
    write_file(tmp / "file.txt", "shared");
    EXPECT_FALSE(file_io::hard_link(tmp / "file.txt", tmp / "second.txt"));
    EXPECT_EQ(read_file(tmp / "second.txt"), "shared");
    // Relies on write_file changing the existing file in place. Writing a new file and renaming it
    // over the old name would break the tie, and second.txt would keep "shared".
    write_file(tmp / "file.txt", "changed");
    EXPECT_EQ(read_file(tmp / "second.txt"), "changed");
    // An existing name is not replaced by a hard link, not even when it is already a link to the
    // same file.
    EXPECT_TRUE(file_io::hard_link(tmp / "file.txt", tmp / "second.txt"));
}

TEST_F(FileIo, VolumeFiguresAndFlushes) {
    fs::create_directory(tmp / "sub");
    std::error_code error;
    const auto free = file_io::free_space(tmp.path(), error);
    ASSERT_TRUE(free) << error.message();
    EXPECT_GT(*free, 0);
    EXPECT_FALSE(file_io::free_space(tmp / "missing", error));
    EXPECT_TRUE(error);

    const auto serial = file_io::volume_serial(tmp.path());
    ASSERT_TRUE(serial);
    // A folder and its subfolder lie on the same volume and must give the same figure. The value
    // itself depends on the machine and is only required to be there.
    EXPECT_EQ(file_io::volume_serial(tmp / "sub"), serial);

    write_file(tmp / "sub/file.txt", "data");
    file_io::File file = file_io::File::open(tmp / "sub/file.txt", error);
    EXPECT_FALSE(file_io::flush_folder(tmp / "sub"));
    const std::error_code flushed = file_io::flush_file_system(tmp.path());
    EXPECT_FALSE(flushed) << flushed.value() << " " << flushed.message();
}

// Writing inside open folders: a level opened or made below a folder is never a link there,
// and files are created, renamed and deleted in the folder held open, not through a path.
TEST_F(FileIo, OpenOrCreateNeverEntersALink) {
    write_file(tmp / "outside/keep.txt", "keep");
    write_file(tmp / "root/file.txt", "f");
    fs::create_directories(tmp / "root/real");
    // Remembers whether links work here instead of skipping, so the rows that need no link still
    // run everywhere.
    const bool links = make_link(tmp / "outside", tmp / "root/link");
    file_io::Folder root(tmp / "root");
    ASSERT_TRUE(root.ok()) << root.error().message();
    const std::errc LINK = std::errc::too_many_symbolic_link_levels;
    const struct {
        const char* name;
        bool create;
        // The code expected from a failed open, which these rows compare through std::errc so that
        // one table serves both systems.
        std::optional<std::errc> failure;  // nothing: opened
        bool needs_link = false;
    } cases[] = {
        {"real", false, {}},
        {"real", true, {}},
        {"made", true, {}},
        {"absent", false, std::errc::no_such_file_or_directory},
        {"link", false, LINK, true},
        {"link", true, LINK, true},
    };
    for (const auto& c : cases) {
        if (c.needs_link && !links) {
            continue;  // no symbolic links here (Wine)
        }
        std::error_code error;
        const file_io::Folder folder = file_io::Folder::open_or_create(root, c.name, error, c.create);
        EXPECT_EQ(folder.ok(), !c.failure) << c.name;
        // The path is set even when the opening failed, so a caller can name the folder in its
        // message.
        EXPECT_EQ(folder.path(), tmp / "root" / c.name) << c.name;
        if (c.failure) {
            EXPECT_EQ(error, *c.failure) << c.name << ": " << error.message();
        } else {
            EXPECT_FALSE(error) << c.name << ": " << error.message();
            EXPECT_TRUE(file_io::is_real_folder(tmp / "root" / c.name)) << c.name;
        }
    }
    // Without the create flag, asking for an absent folder must leave nothing behind.
    EXPECT_FALSE(fs::exists(tmp / "root/absent"));
    std::error_code error;
    EXPECT_FALSE(file_io::Folder::open_or_create(root, "file.txt", error).ok());
    EXPECT_TRUE(error);
    // A file in the way fails with a code other than the one for links, so a caller can tell the
    // two apart.
    EXPECT_NE(error, LINK);
    EXPECT_EQ(read_file(tmp / "root/file.txt"), "f");
    if (links) {
        EXPECT_TRUE(fs::is_symlink(tmp / "root/link"));
        file_io::Folder outside(tmp / "outside");
        // Neither attempt on the link, with or without the create flag, may have put anything into
        // the folder it points to.
        EXPECT_EQ(listing(outside), (std::map<std::string, std::string>{{"keep.txt", "file"}}));
    }
}

TEST_F(FileIo, EntriesOfOpenFoldersAreCreatedRenamedAndRemovedThere) {
    write_file(tmp / "outside.txt", "precious");
    fs::create_directories(tmp / "a");
    fs::create_directories(tmp / "b");
    file_io::Folder a(tmp / "a"), b(tmp / "b");
    ASSERT_TRUE(a.ok() && b.ok());
    const bool links = make_link(tmp / "outside.txt", tmp / "a/link.txt");
    // The order of the last two rows matters: the refused attempt must leave the link in place,
    // since the row after it replaces that same link.
    const struct {
        const char* name;
        bool replace_existing;
        const char* before;  // "file", "link" or nothing
        bool created;
    } creations[] = {{"fresh", false, nullptr, true},    {"kept", false, "file", false},
                     {"replaced", true, "file", true},   {"link.txt", false, "link", false},
                     {"link.txt", true, "link", true}};
    for (const auto& c : creations) {
        if (c.before != nullptr && std::string(c.before) == "link" && !links) {
            continue;
        }
        if (c.before != nullptr && std::string(c.before) == "file") {
            write_file(tmp / "a" / c.name, "old");
        }
        std::error_code error;
        file_io::File file = file_io::File::create_in(a, c.name, error, c.replace_existing);
        EXPECT_EQ(file.ok(), c.created) << c.name << ": " << error.message();
        if (c.created) {
            EXPECT_FALSE(file.write_all("new"));
            EXPECT_FALSE(file.close());
            EXPECT_EQ(read_file(tmp / "a" / c.name), "new") << c.name;
            EXPECT_FALSE(fs::is_symlink(tmp / "a" / c.name)) << c.name;
        } else {
            EXPECT_EQ(error, system_code(EXISTS)) << c.name << ": " << error.message();
        }
    }
    EXPECT_EQ(read_file(tmp / "outside.txt"), "precious");

    EXPECT_TRUE(a.has("fresh"));
    EXPECT_FALSE(a.has("absent"));
    write_file(tmp / "b/taken", "taken");
    // A refused rename leaves "fresh" in its folder, which the next line depends on when it moves
    // the file to a free name.
    EXPECT_EQ(file_io::rename_in(a, "fresh", b, "taken", false), std::errc::file_exists);
    EXPECT_FALSE(file_io::rename_in(a, "fresh", b, "moved", false));
    EXPECT_FALSE(file_io::rename_in(a, "replaced", b, "taken", true));
    EXPECT_EQ(read_file(tmp / "b/moved"), "new");
    // "taken" now holds the "new" of the file renamed over it.
    EXPECT_EQ(read_file(tmp / "b/taken"), "new");
    EXPECT_FALSE(fs::exists(tmp / "a/fresh"));

    EXPECT_FALSE(file_io::remove_in(b, "moved"));
    EXPECT_FALSE(fs::exists(tmp / "b/moved"));
    EXPECT_TRUE(file_io::remove_in(b, "moved"));
    if (links && fs::is_symlink(tmp / "a/link.txt")) {
        EXPECT_FALSE(file_io::remove_in(a, "link.txt"));
        EXPECT_EQ(read_file(tmp / "outside.txt"), "precious");
    }

    Path failed;
    std::error_code error;
    // This form takes the source by path and only the destination as an open folder; when the
    // source is missing, the failure names that path.
    ASSERT_TRUE(file_io::copy_into(tmp / "outside.txt", b, "copy.txt", error, failed)) << error.message();
    EXPECT_EQ(read_file(tmp / "b/copy.txt"), "precious");
    EXPECT_FALSE(file_io::copy_into(tmp / "missing.txt", b, "copy.txt", error, failed));
    EXPECT_EQ(failed, tmp / "missing.txt");
}

#ifndef _WIN32
// What POSIX handles give beyond paths: a held folder that is renamed still receives what is
// written in it, and no longer answers to its old path.
TEST_F(FileIo, AnOpenFolderIsFollowedWhereverItGoes) {
    fs::create_directories(tmp / "root/level");
    file_io::Folder root(tmp / "root");
    std::error_code error;
    const file_io::Folder level = file_io::Folder::open_or_create(root, "level", error);
    ASSERT_TRUE(level.ok()) << error.message();
    EXPECT_TRUE(root.is_at(tmp / "root"));
    // is_at() answers for the folder itself: a level inside it does not count.
    EXPECT_FALSE(root.is_at(tmp / "root/level"));
    fs::rename(tmp / "root/level", tmp / "root/moved");
    // A new folder takes the old name as a decoy. A copy that went by path would land in it, and
    // the checks below would find it there instead of in the renamed folder.
    fs::create_directories(tmp / "root/level");
    write_file(tmp / "source.txt", "s");
    Path failed;
    ASSERT_TRUE(file_io::copy_into(tmp / "source.txt", level, "copy.txt", error, failed)) << error.message();
    EXPECT_EQ(read_file(tmp / "root/moved/copy.txt"), "s");
    EXPECT_FALSE(fs::exists(tmp / "root/level/copy.txt"));
    // A folder does exist at this path again, but it is not the one held open; the answer goes by
    // identity and not by name.
    EXPECT_FALSE(level.is_at(tmp / "root/level"));

    // A source that is a pipe fails instead of being read. (A writer is kept open meanwhile,
    // so that were the open ever to wait for one again, this test would fail, not hang; the
    // engine's tests show that the open does not wait.)
    ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0644), 0);
    // Opening for both reading and writing lets the open return at once on Linux, with no other
    // process at the pipe. The descriptor is closed at the end of the test.
    const int writer = ::open((tmp / "pipe").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    EXPECT_FALSE(file_io::copy_into(tmp / "pipe", level, "pipe-copy", error, failed));
    EXPECT_EQ(error, std::errc::invalid_argument);
    EXPECT_EQ(failed, tmp / "pipe");
    // The held folder is now root/moved, so a copy begun for the refused source would show up
    // there.
    EXPECT_FALSE(fs::exists(tmp / "root/moved/pipe-copy"));
    EXPECT_FALSE(file_io::copy_with_metadata(tmp / "pipe", tmp / "pipe-copy", error, failed));
    EXPECT_EQ(error, std::errc::invalid_argument);
    ::close(writer);
}
#endif

// Absolute paths beyond the old 260-character limit of Windows work with every call.
TEST_F(FileIo, DeepPathsWork) {
    // Starts from an absolute path because the Windows prefix for long paths applies only to
    // those.
    fs::path deep = file_io::full_path(tmp.path());
    while (deep.native().size() < 300) {
        // Each level adds a separator and 40 characters. From a start of 60 the length runs 101,
        // 142, 183, 224, 265, 306 and stops after six levels. The length comes from many short
        // names, since a single name has a limit of its own.
        deep /= std::string(40, 'd');
    }
    ASSERT_FALSE(file_io::create_folders(deep));
    const fs::path file = deep / "file.txt";
    std::error_code error;
    {
        file_io::File out = file_io::File::create(file, error);
        ASSERT_TRUE(out.ok()) << error.message();
        EXPECT_FALSE(out.write_all("deep"));
        // Flush and close report their own errors, and both are checked, since a failure to store
        // the data may show only there.
        EXPECT_FALSE(out.flush());
        EXPECT_FALSE(out.close());
    }
    EXPECT_EQ(file_io::status(file, error).size, 4);
    EXPECT_EQ(file_io::read_whole_file(file, 100, error), "deep");
    Path failed;
    ASSERT_TRUE(file_io::copy_with_metadata(file, deep / "copy.txt", error, failed)) << error.message();
    EXPECT_FALSE(file_io::rename(deep / "copy.txt", deep / "renamed.txt", false));
    file_io::Folder folder(deep);
    ASSERT_TRUE(folder.ok()) << folder.error().message();
    EXPECT_EQ(listing(folder), (std::map<std::string, std::string>{{"file.txt", "file"}, {"renamed.txt", "file"}}));
    EXPECT_FALSE(file_io::remove_file(deep / "renamed.txt"));
    // The first of the long-named levels: removing it walks down the whole chain, so deletion is
    // tried at full depth as well.
    const fs::path top = tmp / std::string(40, 'd');
    EXPECT_FALSE(file_io::remove_tree(top, &failed)) << failed;
    EXPECT_FALSE(file_io::exists(top));
}

}  // namespace
}  // namespace strandkeep
