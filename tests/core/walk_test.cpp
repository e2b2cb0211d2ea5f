// The walks over real folders: what a source scan and a destination listing find in a tree whose
// folders are of uneven depth and size, so that every depth is left and entered again.
#include "core/walk.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/path_text.h"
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
