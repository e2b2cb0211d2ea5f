// The compact listings: appended in any order, sealed, then read by index and looked up.
#include "core/listing.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

using strandkeep::listing::FileInfo;
using strandkeep::listing::Listing;

namespace {

std::string numbered(int i) {
    std::string text = std::to_string(i);
    return "folder/file" + std::string(5 - text.size(), '0') + text;
}

// Thousands of entries (several storage chunks) appended out of order, every tenth path twice,
// as two sources of a plan may give it: the sealed listing is in path order, holds each path once
// with the entry of the higher tag, and finds exactly what it holds.
TEST(Listing, SealSortsManyEntriesAndKeepsTheHighestTagOfEqualPaths) {
    constexpr int COUNT = 5000;
    Listing listing;
    for (int n = 0; n < COUNT; ++n) {
        const int i = (n * 7919) % COUNT;  // every number once, out of order
        listing.add(numbered(i), FileInfo{i, 1.5 * i}, 0, "alias/");
        if (i % 10 == 0) {
            listing.add(numbered(i), FileInfo{i + 1, 0.0}, 1, "alias/");
        }
    }
    listing.seal();

    ASSERT_EQ(listing.size(), static_cast<std::size_t>(COUNT));
    for (int i = 0; i < COUNT; ++i) {
        const Listing::Entry entry = listing[static_cast<std::size_t>(i)];
        ASSERT_EQ(entry.path, "alias/" + numbered(i));
        const bool twice = i % 10 == 0;
        EXPECT_EQ(entry.tag, twice ? 1u : 0u);
        EXPECT_EQ(entry.info, twice ? (FileInfo{i + 1, 0.0}) : (FileInfo{i, 1.5 * i}));
    }
    EXPECT_EQ(listing.find("alias/" + numbered(0)), (FileInfo{1, 0.0}));
    EXPECT_EQ(listing.find("alias/" + numbered(4999)), (FileInfo{4999, 1.5 * 4999}));
    EXPECT_EQ(listing.find("alias/" + numbered(5000)), std::nullopt);
    EXPECT_EQ(listing.find("alias/folder"), std::nullopt);
    EXPECT_EQ(listing.find(""), std::nullopt);
}

// Sources are each delivered in path order, so a plan is a number of sorted runs, in any order
// of their aliases and sharing paths: a few runs are merged, many sorted, and either way the
// sealed listing is the reference map's order with the highest tag of each path (an odd and an
// even count of runs, the most that are merged, and more).
TEST(Listing, SealOfSortedRunsMatchesAReferenceMap) {
    for (const int runs : {1, 2, 3, 8, 64, 65, 300}) {
        Listing listing;
        std::map<std::string, std::pair<std::uint32_t, FileInfo>> reference;
        for (int run = 0; run < runs; ++run) {
            // Run r lists every (r % 7 + 1)-th number of 0..2999 under the alias of r % 5, the
            // later runs' aliases sorting before the earlier ones', so that paths recur.
            const std::string alias = std::string(1, static_cast<char>('e' - run % 5)) + "/";
            const auto tag = static_cast<std::uint32_t>(run);
            for (int i = 0; i < 3000; i += run % 7 + 1) {
                const FileInfo info{i, run + 0.25};
                listing.add(numbered(i), info, tag, alias);
                reference[alias + numbered(i)] = {tag, info};
            }
        }
        listing.seal();
        ASSERT_EQ(listing.size(), reference.size()) << runs << " runs";
        std::size_t index = 0;
        for (const auto& [path, held] : reference) {
            const Listing::Entry entry = listing[index++];
            ASSERT_EQ(entry.path, path) << runs << " runs";
            ASSERT_EQ(entry.tag, held.first) << path;
            ASSERT_EQ(entry.info, held.second) << path;
        }
    }
}

// What a record holds comes back exactly as given, at the edges of each field's width: times
// keep every bit of their double (a run compares them with the destination's to the last
// fraction), sizes and tags their whole range, paths their bytes and lengths.
TEST(Listing, EntriesComeBackBitForBit) {
    struct Case {
        std::string path;
        FileInfo info;
        std::uint32_t tag;
    };
    const std::vector<Case> cases = {
        {"a", {0, 0.0}, 0},
        {"b", {1, 1735689600.123456789}, 1},  // a time with nanoseconds
        {"c", {127, 1735689600.0000002}, 127},
        {"d", {128, std::nextafter(1735689600.0, 2e9)}, 128},  // the next double after a second
        {"e", {16383, -1.5}, 16384},                           // before the epoch
        {"f", {INT64_MAX, 4102444800.999999999}, UINT32_MAX},
        {"g", {-1, -0.0}, 0},  // a size no file system gives, and a negative zero
        {"h", {INT64_MIN, std::numeric_limits<double>::denorm_min()}, 0},
        {"i/" + std::string(200, 'x'), {42, 1e300}, 7},       // a length of two bytes
        {"j/" + std::string(300000, 'y'), {43, 2.5}, 8},      // longer than a block of the listing
        {"k/\xc3\xa9", {44, 3.25}, 9},
    };
    Listing listing;
    for (const Case& c : cases) {
        listing.add(c.path, c.info, c.tag);
    }
    listing.seal();
    ASSERT_EQ(listing.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Listing::Entry entry = listing[i];
        EXPECT_EQ(entry.path, cases[i].path);
        EXPECT_EQ(entry.tag, cases[i].tag);
        EXPECT_EQ(entry.info.size, cases[i].info.size);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(entry.info.mtime), std::bit_cast<std::uint64_t>(cases[i].info.mtime))
            << cases[i].path;
        const auto found = listing.find(cases[i].path);
        ASSERT_TRUE(found.has_value()) << cases[i].path;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(found->mtime), std::bit_cast<std::uint64_t>(cases[i].info.mtime));
    }
}

// Order is by code point (UTF-8 bytes as unsigned), a path before its longer continuations,
// and the separator among the other characters as it comes.
TEST(Listing, SealOrdersByCodePointWithPrefixesFirst) {
    const std::vector<std::string> sorted = {"", "A", "Z", "a", "a b", "a-b", "a.txt", "a/", "a/b", "ab",
                                             "z", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    Listing listing;
    for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
        listing.add(*it, FileInfo{1, 2.0});
    }
    listing.seal();
    ASSERT_EQ(listing.size(), sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        EXPECT_EQ(listing[i].path, sorted[i]);
    }
}

// The texts stay where they are while the listing grows and when it is moved: the engine holds
// entries' paths across later reads, and the helper thread hands its listing over by a move.
TEST(Listing, PathsStayValidAcrossGrowthAndMoves) {
    Listing listing;
    listing.add("first", FileInfo{1, 1.0});
    listing.seal();
    const std::string_view early = listing[0].path;
    Listing grown = std::move(listing);
    for (int i = 0; i < 100000; ++i) {
        grown.add(numbered(i), FileInfo{i, 0.0});
    }
    grown.seal();
    EXPECT_EQ(early, "first");
    EXPECT_EQ(grown.find("first"), (FileInfo{1, 1.0}));
    EXPECT_EQ(grown.size(), 100001u);
    EXPECT_TRUE(listing.empty());  // NOLINT(bugprone-use-after-move): a moved-from listing is empty
    EXPECT_EQ(listing.find("first"), std::nullopt);
}

// At the end of the space a listing addresses (4 GiB of records, here made small), `add`
// refuses the entry with a length_error that says what to do, and the listing keeps exactly
// what it held before: nothing wraps around or overwrites an earlier entry.
TEST(Listing, AnEntryBeyondTheRecordSpaceIsRefusedAndTheListingStaysWhole) {
    constexpr std::uint64_t SPACE = 600 * 1024;  // a little over two blocks
    Listing listing(SPACE);
    int added = 0;
    try {
        for (; added < 100000; ++added) {
            listing.add(numbered(added), FileInfo{added, 0.5 * added}, 3, "alias/");
        }
        FAIL() << "no entry was refused";
    } catch (const std::length_error& e) {
        EXPECT_NE(std::string(e.what()).find("split the job"), std::string::npos) << e.what();
    }
    // Records of 35 to 45 bytes: the space held thousands before it ran out.
    EXPECT_GT(added, 10000);
    EXPECT_THROW(listing.add(numbered(added), FileInfo{}, 3, "alias/"), std::length_error);  // and again
    listing.seal();
    ASSERT_EQ(listing.size(), static_cast<std::size_t>(added));
    for (int i = 0; i < added; ++i) {
        const Listing::Entry entry = listing[static_cast<std::size_t>(i)];
        ASSERT_EQ(entry.path, "alias/" + numbered(i));
        ASSERT_EQ(entry.info, (FileInfo{i, 0.5 * i}));
        ASSERT_EQ(entry.tag, 3u);
    }
    EXPECT_EQ(listing.find("alias/" + numbered(added)), std::nullopt);
}

}  // namespace
