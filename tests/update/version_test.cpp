/*
 * Pins down how version texts turn into number sequences and how two of them are ordered. Two
 * tests walk tables, where a failing row does not stop the later ones, and the last one covers the
 * comparison with the program's own version.
 */
#include "update/version.h"

#include <string>

#include <gtest/gtest.h>

using namespace strandkeep;
using Sequence = std::vector<std::uint64_t>;

TEST(Version, ParseTable) {
    // A part gives its leading digits and drops the rest up to the next dot, so 1.2b3.4 gives 1,
    // 2, 4. A part without a leading digit ends the sequence, so 1..2 gives just 1, and a number
    // too large for 64 bits becomes UINT64_MAX.
    const std::vector<std::pair<std::string, Sequence>> table = {
        {"1.2.3", {1, 2, 3}},
        {"v1.0.4", {1, 0, 4}},
        {"V1.0.4", {1, 0, 4}},
        {"vV2.1", {2, 1}},
        {"  1.0.4 \n", {1, 0, 4}},
        {"1.0.4-beta", {1, 0, 4}},
        {"1.2b3.4", {1, 2, 4}},
        {"1..2", {1}},
        {"01.10", {1, 10}},
        {"v 1.2", {0}},
        {"abc", {0}},
        {"", {0}},
        {"1.x.3", {1}},
        {"1.2.", {1, 2}},
        {"99999999999999999999999.1", {UINT64_MAX, 1}},
    };
    for (const auto& [text, expected] : table) {
        EXPECT_EQ(version::parse(text), expected) << "text: \"" << text << "\"";
    }
}

TEST(Version, IsNewerComparesNumbersNotText) {
    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
    };
    const Case table[] = {
        {"1.1", "1.0.4", true},     {"1.0", "1.0.4", false},   {"1.0.4", "1.0.4", false},
        {"1.0.4.0", "1.0.4", true}, {"1.0.10", "1.0.9", true}, {"v1.0.5", "1.0.4", true},
        {"2", "10", false},         {"abc", "0", false},       {"1.0.4-beta", "1.0.4", false},
        {"0.9.9", "1.0.4", false},  {"01.0.5", "1.0.4", true},
    };
    for (const auto& c : table) {
        EXPECT_EQ(version::is_newer(c.candidate, c.current), c.newer)
            << c.candidate << " vs " << c.current;
    }
}

TEST(Version, IsNewerDefaultsToTheProgramsVersion) {
    EXPECT_FALSE(version::is_newer(version::VERSION));
    EXPECT_TRUE(version::is_newer(std::string(version::VERSION) + ".1"));
    EXPECT_FALSE(version::is_newer("1.0.3"));
}
