// The exclusion patterns of a backup: shell wildcards matched whole, without regard to case
// (Unicode lower-case mapping), against an entry's name and its path relative to the source
// folder. A set is compiled once per run and then tested for every entry that a source walk
// meets, so the test works on text that the walk lower-cases once per entry.
// Thread-safety: no shared state; a compiled `Excludes` is immutable and may be used by any
// number of threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace strandkeep::patterns {

// The separator of lower-cased relative paths as the matcher sees them: on Windows "/" and "\"
// are one character ("\"); on other systems a "\" is an ordinary character.
#ifdef _WIN32
inline constexpr char32_t MATCH_SEPARATOR = U'\\';
#else
inline constexpr char32_t MATCH_SEPARATOR = U'/';
#endif

// Appends the lower-cased code points of UTF-8 text. Bytes that are not valid UTF-8 become
// lone surrogates (U+DC80..U+DCFF), which no valid text contains, so they match only
// themselves.
void append_lower(std::u32string& out, std::string_view text);

// Appends a relative path lower-cased, with every "\" turned into "/" and then every separator
// into MATCH_SEPARATOR.
void append_lower_path(std::u32string& out, std::string_view relative_path);

// One shell wildcard pattern, lower-cased and compiled: "*" matches any run (separators
// included, several in a row act as one), "?" exactly one character, "[...]" one character of
// a set ("!" first negates it; ranges "a-z"; "]" first and "-" first or last are members; a
// reversed range is dropped; an unclosed "[" is an ordinary character). No escape character.
class Pattern {
public:
    explicit Pattern(std::string_view text);

    // Whether the pattern matches the whole of `lowered` (lower-cased, separators unified).
    bool matches(std::u32string_view lowered) const {
        switch (shape_) {
            case Shape::EXACT:
                return lowered == literal_;
            case Shape::SUFFIX:
                return lowered.size() >= literal_.size() &&
                       lowered.substr(lowered.size() - literal_.size()) == std::u32string_view(literal_);
            case Shape::PREFIX:
                return lowered.substr(0, literal_.size()) == std::u32string_view(literal_);
            case Shape::GENERAL:
                break;
        }
        return match_general(lowered);
    }

private:
    // Most patterns are a plain name, "*.ext" or "prefix*": those skip the general matcher.
    enum class Shape : std::uint8_t { EXACT, SUFFIX, PREFIX, GENERAL };

    struct CharSet {
        bool negated = false;
        std::vector<std::pair<char32_t, char32_t>> ranges;

        bool matches(char32_t c) const {
            bool member = false;
            for (const auto& [low, high] : ranges) {
                if (c >= low && c <= high) {
                    member = true;
                    break;
                }
            }
            return member != negated;
        }
    };

    struct Token {
        enum Kind : std::uint8_t { LITERAL, ANY, STAR, SET } kind;
        char32_t ch = 0;
        std::uint32_t set = 0;
    };

    void compile(const std::u32string& lowered);
    void classify();

    // The matching itself is written here, where the walks' per-entry tests can inline it.
    bool single(const Token& token, char32_t c) const {
        switch (token.kind) {
            case Token::LITERAL:
                return token.ch == c;
            case Token::ANY:
                return true;
            case Token::SET:
                return sets_[token.set].matches(c);
            case Token::STAR:
                break;
        }
        return false;
    }

    // Greedy match with a return to the last star: a star matches any run, so only the last
    // one ever needs to take more characters.
    bool match_general(std::u32string_view text) const {
        const std::size_t n = tokens_.size();
        std::size_t t = 0, p = 0;
        std::size_t star_p = std::u32string_view::npos, star_t = 0;
        while (t < text.size()) {
            if (p < n && tokens_[p].kind == Token::STAR) {
                star_p = ++p;
                star_t = t;
            } else if (p < n && single(tokens_[p], text[t])) {
                ++p;
                ++t;
            } else if (star_p != std::u32string_view::npos) {
                p = star_p;
                t = ++star_t;
            } else {
                return false;
            }
        }
        while (p < n && tokens_[p].kind == Token::STAR) {
            ++p;
        }
        return p == n;
    }

    std::vector<Token> tokens_;
    std::vector<CharSet> sets_;
    std::u32string literal_;
    Shape shape_ = Shape::GENERAL;
};

// A list of patterns compiled once; an entry is excluded when any of them matches its name or
// its relative path.
class Excludes {
public:
    explicit Excludes(const std::vector<std::string>& patterns);

    // With texts the caller has already lowered: `name` with `append_lower`, `relative_path`
    // with `append_lower_path`. Walks lower each entry once and test it here.
    bool matches_lowered(std::u32string_view name, std::u32string_view relative_path) const {
        for (const auto& pattern : patterns_) {
            if (pattern.matches(name) || pattern.matches(relative_path)) {
                return true;
            }
        }
        return false;
    }

    // With the entry's own UTF-8 name and relative path (alias not included).
    bool matches(std::string_view name, std::string_view relative_path) const;

private:
    std::vector<Pattern> patterns_;
};

}  // namespace strandkeep::patterns
