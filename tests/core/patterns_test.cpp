// The exclusion patterns: shell wildcards matched whole against a name or a relative path,
// without regard to case (Unicode mapping).
#include "core/patterns.h"

#include <gtest/gtest.h>

using namespace strandkeep;
using patterns::Excludes;

namespace {

#ifdef _WIN32
constexpr bool ON_WINDOWS = true;
#else
constexpr bool ON_WINDOWS = false;
#endif

struct ExclusionCase {
    std::string name;
    std::string relative;
    std::vector<std::string> patterns;
    bool excluded;
};

TEST(Patterns, WildcardsMatchNameOrRelativePathWhole) {
    const std::vector<ExclusionCase> cases = {
        // Unicode lower-casing of name, path and pattern.
        {"ÄRGER.txt", "ÄRGER.txt", {"ärger.*"}, true},
        {"straße", "straße", {"STRASSE"}, false},
        // Names and relative paths; the star crosses separators.
        {"Downloads", "a/b/Downloads", {"Downloads"}, true},
        {"x.raw", "Photos/2020/x.raw", {"Photos/*.raw"}, true},
        {"x.raw", "Other/Photos/x.raw", {"Photos/*.raw"}, false},
        {"x.raw", "Photos\\x.raw", {"photos/*.raw"}, true},  // backslashes in the path become "/"
        {"b", "a/b", {"a\\b"}, ON_WINDOWS},  // "\" in a pattern is a separator on Windows only
        {"a\\b", "a\\b", {"a\\b"}, true},                      // but still matches a name holding one
        // "?" is exactly one character, a separator included.
        {"a1", "a1", {"a?"}, true},
        {"a", "a", {"a?"}, false},
        {"b", "a/b", {"a?b"}, true},
        // Brackets.
        {"f3", "f3", {"f[0-9]"}, true},
        {"fx", "fx", {"f[0-9]"}, false},
        {"fx", "fx", {"f[!0-9]"}, true},
        {"f]", "f]", {"f[]]"}, true},
        {"f]", "f]", {"f[!]]"}, false},
        {"f-", "f-", {"f[a-]"}, true},
        {"f-", "f-", {"f[-a]"}, true},
        {"fb", "fb", {"f[z-a]"}, false},   // reversed range dropped: an empty set matches nothing
        {"fb", "fb", {"f[!z-a]"}, true},   // a negated empty set matches any one character
        {"f[", "f[", {"f["}, true},        // an unclosed bracket is an ordinary character
        {"fa", "fa", {"f["}, false},
        {"F3", "F3", {"f[0-9]"}, true},
        // Several stars act as one; no escape character.
        {"abc", "abc", {"a**c"}, true},
        {"a*c", "a*c", {"a\\*c"}, false},
        {"ab", "ab", {"*a*b*"}, true},
        {"aab", "aab", {"*ab"}, true},
        // The shapes with a fast path, each against a near miss.
        {"report.docx", "report.docx", {"report.docx"}, true},
        {"report.docx", "report.docx", {"report.doc"}, false},
        {"notes.tmp", "x/notes.tmp", {"*.TMP"}, true},
        {"tmp", "tmp", {"*.tmp"}, false},
        {"~$draft", "~$draft", {"~$*"}, true},
        {"~draft", "~draft", {"~$*"}, false},
        // Any pattern of a list.
        {"b.bak", "b.bak", {"*.tmp", "*.bak"}, true},
        {"b.txt", "b.txt", {"*.tmp", "*.bak"}, false},
        {"x", "x", {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Excludes(c.patterns).matches(c.name, c.relative), c.excluded)
            << c.name << " / " << c.relative << " with " << (c.patterns.empty() ? "nothing" : c.patterns.front());
    }
}

// Invalid UTF-8 neither fails nor matches anything but itself.
TEST(Patterns, InvalidUtf8MatchesOnlyItself) {
    const std::string bad = "caf\xE9";  // Latin-1, not UTF-8
    EXPECT_TRUE(Excludes({bad}).matches(bad, bad));
    EXPECT_TRUE(Excludes({"caf?"}).matches(bad, bad));
    EXPECT_FALSE(Excludes({"café"}).matches(bad, bad));
    EXPECT_FALSE(Excludes({bad}).matches("café", "café"));
}

// Walks lower each entry once and test the lowered texts: both ways agree.
TEST(Patterns, LoweredTextsMatchAsTheEntryDoes) {
    const Excludes excludes({"photos/*.RAW", "Thumbs.db"});
    for (const auto& [name, relative] : std::vector<std::pair<std::string, std::string>>{
             {"X.raw", "Photos/X.raw"}, {"X.raw", "Photos\\2020\\X.raw"}, {"thumbs.DB", "a/thumbs.DB"}, {"y.raw", "y.raw"}}) {
        std::u32string lowered_name, lowered_relative;
        patterns::append_lower(lowered_name, name);
        patterns::append_lower_path(lowered_relative, relative);
        EXPECT_EQ(excludes.matches_lowered(lowered_name, lowered_relative), excludes.matches(name, relative)) << relative;
    }
}

}  // namespace
