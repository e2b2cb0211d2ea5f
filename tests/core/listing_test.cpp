// The compact listings: appended in any order, sealed, then read by index and looked up.
#include "core/listing.h"

#include <string>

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

}  // namespace
