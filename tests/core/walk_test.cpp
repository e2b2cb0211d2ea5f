// The walks over real folders: what a source scan and a destination listing find in a tree whose
// folders are of uneven depth and size, so that every depth is left and entered again.
#include "core/walk.h"

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/path_text.h"
#include "core/folder_reader.h"
#include "core/patterns.h"
#include "support/test_support.h"

using namespace strandkeep;
namespace fs = std::filesystem;

namespace {

// (relative path with the system's separator, size), in the listings' order.
using Found = std::vector<std::pair<std::string, std::int64_t>>;

Found found_in(const listing::Listing& listed) {
    Found out;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        out.emplace_back(std::string(listed[i].path), listed[i].info.size);
    }
    return out;
}

std::string native(std::string relative) {
    std::replace(relative.begin(), relative.end(), '/', walk::SEPARATOR);
    return relative;
}

TEST(Walks, EveryFileOfAnUnevenTreeIsListedOnceUnderItsPathWithItsSize) {
    testkit::TempDir temp;
    const fs::path root = temp.path() / "tree";
    // A deep folder followed by shallow siblings with fewer entries, names that sort around the
    // separator ("a", "a-b", "a.txt", "a/..."), and names beyond ASCII.
    const std::vector<std::string> files = {
        "top.txt",          "a/1.txt",       "a/2.txt",       "a/b/c/d/deep.txt", "a/b/c/d/e/f/deepest",
        "a/b/c/d/e/g",      "a/b/c2.txt",    "a/b2/only.txt", "a.txt",            "a-b/z",
        "b/c/d/e.txt",      "b/c.txt",       "Z/upper",       "\xc3\xa9/\xc3\xbc.txt"};
    Found expected;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string content(i + 1, 'x');  // a size of its own for each file
        testkit::write_file(root / path_text::from_text(files[i]), content);
        expected.emplace_back(native(files[i]), static_cast<std::int64_t>(content.size()));
    }
    fs::create_directories(root / "empty" / "below");
    std::sort(expected.begin(), expected.end());  // byte order of UTF-8 is code-point order

    EXPECT_EQ(found_in(walk::scan_source(root, {}, {})), expected);
    EXPECT_EQ(found_in(walk::scan_dest(root)), expected);
}

}  // namespace

// Reading folders ahead on several threads changes nothing the walks report: a tree of every
// awkward shape is walked by each walk one folder at a time and with readers, and what each
// reports (files, specials, unlistable folders, top entries, unfinished copies deleted, folders
// that may be empty, stop queries) is compared as one text.
class ParallelWalks : public ::testing::Test {
protected:
    static constexpr char PREFIX[] = {'d', 'a', 't', 'a', walk::SEPARATOR, 0};

    // Deep, wide and empty folders, an excluded file and a folder to skip, unfinished copies (alone in a folder of folders, beside files,
    // in the archive, and a folder whose name has the suffix), links to folders (never entered),
    // to files and to nothing, a pipe, and a folder that cannot be listed when `locked`.
    static void make_tree(const fs::path& root) {
        fs::path deep = root / "deep";
        for (int level = 0; level < 30; ++level) {
            deep /= "l" + std::to_string(level);  // short: within a plain Windows path
            testkit::write_file(deep / "f.txt", std::string(static_cast<std::size_t>(level), 'd'));
        }
        for (int i = 0; i < 150; ++i) {
            const fs::path wide = root / "wide" / ("w" + std::to_string(i));
            if (i % 3 == 0) {
                fs::create_directories(wide);  // empty
            } else {
                testkit::write_file(wide / "a", std::string(static_cast<std::size_t>(i), 'w'));
                if (i % 7 == 0) {
                    testkit::write_file(wide / "sub" / "b", "b");
                }
            }
        }
        for (int i = 0; i < 120; ++i) {
            testkit::write_file(root / "wide" / ("file" + std::to_string(i)), std::string(static_cast<std::size_t>(i), 'f'));
        }
        fs::create_directories(root / "empty" / "below" / "further");
        testkit::write_file(root / "top.txt", "top");
        testkit::write_file(root / "wide" / "w1" / "left-out.excluded", "excluded");
        testkit::write_file(root / "a-b" / "x", "x");
        testkit::write_file(root / "a" / "y", "y");
        testkit::write_file(root / "leftovers" / "only" / "c.txt.sktmp", "partial");
        fs::create_directories(root / "leftovers" / "only" / "sub");
        testkit::write_file(root / "leftovers" / "beside" / "d.txt", "d");
        testkit::write_file(root / "leftovers" / "beside" / "d.txt.sktmp", "partial");
        testkit::write_file(root / "leftovers" / "folder.sktmp" / "e.txt", "e");
        testkit::write_file(root / "_archive" / "2024-05-01" / "old.txt", "old");
        testkit::write_file(root / "_archive" / "2024-05-01" / "old.txt.sktmp", "partial");
        testkit::write_file(root / "_Archive" / "g.txt.sktmp", "partial");
        testkit::write_file(root / "locked" / "inside" / "h.txt", "h");
        testkit::write_file(root / "locked" / "i.txt", "i");
#ifndef _WIN32
        fs::create_directory_symlink("../wide", root / "a" / "link-to-wide");
        fs::create_directory_symlink("deep", root / "link-to-deep.sktmp");
        fs::create_symlink("top.txt", root / "link-to-top");
        fs::create_symlink("nothing-there", root / "a" / "broken");
        ASSERT_EQ(::mkfifo(path_text::to_text(root / "a" / "pipe").c_str(), 0644), 0);
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (entry.is_directory() && !entry.is_symlink()) {
                fs::permissions(entry.path(), fs::perms::all);  // for the walks as another user
            }
        }
#endif
    }

    static std::string listed(const listing::Listing& files) {
        std::string out;
        for (std::size_t i = 0; i < files.size(); ++i) {
            out += fmt_entry(files[i].path, files[i].info.size);
        }
        return out;
    }
    static std::string fmt_entry(std::string_view path, std::int64_t size) {
        return std::string(path) + " " + std::to_string(size) + "\n";
    }

    // Everything the source scan reports, stopped at the `stop_at`-th stop query (0: never).
    static std::string scan_report(const fs::path& root, std::size_t readers, int stop_at = 0) {
        listing::Listing files;
        std::vector<std::string> specials;
        std::vector<std::pair<std::string, std::error_code>> unlistable;
        std::size_t top_entries = 0;
        int asked = 0;
        const walk::StopFn stop = [&] { return ++asked == stop_at; };
        walk::scan_source_into(root, patterns::Excludes({"*.excluded"}), {root / "wide" / "w5"}, stop,
                               {files, PREFIX, 1, &specials, &unlistable, &top_entries}, readers);
        files.seal();
        std::string out = listed(files);
        for (const auto& special : specials) {
            out += "special " + special + "\n";
        }
        for (const auto& [relative, error] : unlistable) {
            out += "unlistable '" + relative + "' " + error.message() + "\n";
        }
        return out + "top entries " + std::to_string(top_entries) + ", stop asked " + std::to_string(asked) + "\n";
    }

    // Everything the destination walk reports and leaves behind.
    static std::string destination_report(const fs::path& root, std::size_t readers, int stop_at = 0) {
        walk::DestinationWalk found;
        int asked = 0;
        walk::walk_destination(root, [&] { return ++asked == stop_at; }, found, readers);
        std::string out = listed(found.listing);
        for (const auto& folder : found.maybe_empty) {
            out += "maybe empty " + folder + "\n";
        }
        std::size_t left = 0;
        for (const auto& entry : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
            left += path_text::to_text(entry.path().filename()).ends_with(".sktmp") && !entry.is_directory() ? 1 : 0;
        }
        return out + "swept " + std::to_string(found.swept) + ", left " + std::to_string(left) + ", prune everything " +
               std::to_string(found.prune_everything) + ", stop asked " + std::to_string(asked) + "\n";
    }

    // Compares every walk with and without readers over fresh copies of the tree, `locked` (when
    // the system has mode bits) made unlistable; returns the first difference, or "".
    std::string differences(int stop_at) {
        std::string out;
        for (const std::size_t readers : {std::size_t{1}, std::size_t{3}, folder_reader::DEFAULT_READERS}) {
            const std::string label = "with " + std::to_string(readers) + " readers, stop at " + std::to_string(stop_at);
            const std::string one_at_a_time = scan_report(source, 0, stop_at);
#ifndef _WIN32
            if (stop_at == 0 && one_at_a_time.find("unlistable 'locked' ") == std::string::npos) {
                return "the locked folder was listed:\n" + one_at_a_time;
            }
#endif
            if (const std::string parallel = scan_report(source, readers, stop_at); parallel != one_at_a_time) {
                return "scan " + label + ":\n" + parallel + "\none at a time:\n" + one_at_a_time;
            }
            if (walk::scan_dest(source, {}, readers).size() != walk::scan_dest(source, {}, 0).size()) {
                return "scan_dest " + label;
            }
            const std::string serial_dest = destination_report(copy(0), 0, stop_at);
            if (const std::string parallel = destination_report(copy(readers), readers, stop_at); parallel != serial_dest) {
                return "destination " + label + ":\n" + parallel + "\none at a time:\n" + serial_dest;
            }
        }
        return out;
    }

    // A fresh copy of the tree for a walk that deletes what it sweeps; named by process too, as
    // the walks may run in a child process of their own.
    fs::path copy(std::size_t readers) {
        const fs::path root = temp / ("dest-" + std::to_string(process_id()) + "-" + std::to_string(readers) + "-" +
                                      std::to_string(copies++));
        make_tree(root);
        lock(root);
        return root;
    }
    static long process_id() {
#ifndef _WIN32
        return static_cast<long>(::getpid());
#else
        return 0;
#endif
    }
    static void lock(const fs::path& root) {
#ifndef _WIN32
        fs::permissions(root / "locked", fs::perms::none);
#else
        (void)root;
#endif
    }

    void SetUp() override {
        make_tree(source);
        lock(source);
    }

    // Runs `differences` where mode bits keep the walks out of the locked folder: as nobody when
    // this is root, who may list any folder.
    void expect_same(int stop_at) {
#ifndef _WIN32
        if (::geteuid() == 0) {
            if (!testkit::can_drop_root()) {
                GTEST_SKIP() << "needs another user for an unlistable folder";
            }
            const fs::path said = temp / "differences.txt";
            const int status = testkit::run_as_nobody([&] {
                const std::string found = differences(stop_at);
                testkit::write_file(said, found);
                return found.empty() ? 0 : 1;
            });
            EXPECT_EQ(status, 0) << (fs::exists(said) ? testkit::read_file(said) : "");
            return;
        }
#endif
        EXPECT_EQ(differences(stop_at), "");
    }

    testkit::TempDir temp;
    const fs::path source = temp / "source";
    int copies = 0;
};

TEST_F(ParallelWalks, ReportExactlyWhatAWalkOfOneFolderAtATimeReports) {
    // The fixture shows what it claims: the report of a walk holds every kind of case.
    const std::string report = scan_report(source, 0);
    std::string deepest = "data/deep";
    for (int level = 0; level < 30; ++level) {
        deepest += "/l" + std::to_string(level);
    }
    for (const std::string& expected : {deepest + "/f.txt 29\n", std::string("data/wide/w149/a 149\n")}) {
        EXPECT_NE(report.find(native(expected)), std::string::npos) << expected;
    }
    EXPECT_EQ(report.find("link-to-wide" + std::string(1, walk::SEPARATOR)), std::string::npos);
#ifndef _WIN32
    EXPECT_NE(report.find(native("data/link-to-top 3\n")), std::string::npos);
    EXPECT_NE(report.find("special " + native("a/pipe")), std::string::npos);
#endif
    expect_same(0);
}

TEST_F(ParallelWalks, AStopMidWalkEndsWithWhatAWalkOfOneFolderAtATimeHasFound) {
    for (const int stop_at : {1, 3, 40, 200}) {
        SCOPED_TRACE(stop_at);
        expect_same(stop_at);
    }
}
