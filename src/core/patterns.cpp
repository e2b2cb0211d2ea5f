/*
 * Turns wildcard text into tokens and lower-cases the texts they are tested against. Patterns and
 * entries pass through the same lowering, so matching can compare code points directly and still
 * disregard case. Compiling ends by choosing a shape, which lets simple patterns be tested with
 * one string comparison instead of a walk over the tokens.
 */
#include "core/patterns.h"

#include <algorithm>

#include <utf8proc.h>

namespace strandkeep::patterns {

void append_lower(std::u32string& out, std::string_view text) {
    // Never more code points than bytes: room for all of them first, the unused rest cut off
    // at the end, so that the loop writes without growing the string.
    const std::size_t start = out.size();
    out.resize(start + text.size());
    char32_t* write = out.data() + start;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    utf8proc_ssize_t at = 0;
    while (at < size) {
        const unsigned char byte = bytes[at];
        if (byte < 0x80) {
            *write++ = static_cast<char32_t>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte);
            ++at;
            continue;
        }
        utf8proc_int32_t code = 0;
        const utf8proc_ssize_t used = utf8proc_iterate(bytes + at, size - at, &code);
        // Only one byte is consumed on a decoding error, so decoding resumes at the very next
        // byte. ASCII was handled above, so the byte is at least 0x80: 0xFF becomes U+DCFF.
        if (used <= 0) {
            *write++ = static_cast<char32_t>(0xDC00 + byte);
            ++at;
            continue;
        }
        *write++ = static_cast<char32_t>(utf8proc_tolower(code));
        at += used;
    }
    out.resize(static_cast<std::size_t>(write - out.data()));
}

void append_lower_path(std::u32string& out, std::string_view relative_path) {
    const std::size_t from = out.size();
    append_lower(out, relative_path);
    // Starts at `from`, so text that the caller already had in `out` is left alone.
    std::replace(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), U'\\', U'/');
    if constexpr (MATCH_SEPARATOR != U'/') {
        std::replace(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), U'/', MATCH_SEPARATOR);
    }
}

Pattern::Pattern(std::string_view text) {
    std::u32string lowered;
    append_lower(lowered, text);
    // Done before compiling, so that literals and set members alike hold the separator that
    // lowered paths use.
    if constexpr (MATCH_SEPARATOR != U'/') {
        std::replace(lowered.begin(), lowered.end(), U'/', MATCH_SEPARATOR);
    }
    compile(lowered);
}

void Pattern::compile(const std::u32string& p) {
    const std::size_t n = p.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char32_t c = p[i];
        if (c == U'*') {
            if (tokens_.empty() || tokens_.back().kind != Token::STAR) {
                tokens_.push_back({Token::STAR});
            }
        } else if (c == U'?') {
            tokens_.push_back({Token::ANY});
        } else if (c == U'[') {
            std::size_t close = i + 1;
            if (close < n && p[close] == U'!') {
                ++close;
            }
            // A "]" in first place is a member, so the search for the closing one starts behind
            // it. In "[!]a]" the scan skips "!" and the first "]" and stops at index 4, giving a
            // negated set of "]" and "a".
            if (close < n && p[close] == U']') {
                ++close;
            }
            while (close < n && p[close] != U']') {
                ++close;
            }
            if (close >= n) {  // no closing bracket: an ordinary character
                tokens_.push_back({Token::LITERAL, c});
                continue;
            }
            CharSet set;
            std::size_t at = i + 1;
            if (p[at] == U'!') {
                set.negated = true;
                ++at;
            }
            while (at < close) {
                // A range needs its upper end before the closing bracket. "[a-z]" has `close` at 4
                // and gives one range; in "[a-]" it is 3, so "a" and "-" are added as single
                // members.
                if (at + 2 < close && p[at + 1] == U'-') {
                    // If nothing else is in the set, it stays empty: "[z-a]" matches no character
                    // and "[!z-a]" matches any one.
                    if (p[at] <= p[at + 2]) {  // a reversed range is dropped
                        set.ranges.emplace_back(p[at], p[at + 2]);
                    }
                    at += 3;
                } else {
                    set.ranges.emplace_back(p[at], p[at]);
                    ++at;
                }
            }
            // The index is taken before the set is appended, so it names the set pushed next.
            tokens_.push_back({Token::SET, 0, static_cast<std::uint32_t>(sets_.size())});
            sets_.push_back(std::move(set));
            // The loop's own increment then steps past the closing bracket.
            i = close;
        } else {
            tokens_.push_back({Token::LITERAL, c});
        }
    }
    classify();
}

void Pattern::classify() {
    // Checks the whole run before appending anything, so a failed attempt leaves `literal_` empty
    // for the next one.
    const auto literal_run = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            if (tokens_[i].kind != Token::LITERAL) {
                return false;
            }
        }
        for (std::size_t i = from; i < to; ++i) {
            literal_ += tokens_[i].ch;
        }
        return true;
    };
    const std::size_t n = tokens_.size();
    // An empty pattern also lands here, with an empty literal, and so matches only empty text.
    if (literal_run(0, n)) {
        shape_ = Shape::EXACT;
    } else if (n >= 1 && tokens_[0].kind == Token::STAR && literal_run(1, n)) {
        // "*.tmp" keeps ".tmp" as its literal. A lone "*" leaves an empty run, and the empty
        // suffix fits every text.
        shape_ = Shape::SUFFIX;
    } else if (n >= 1 && tokens_[n - 1].kind == Token::STAR && literal_run(0, n - 1)) {
        shape_ = Shape::PREFIX;
    } else {
        literal_.clear();
        shape_ = Shape::GENERAL;
    }
}

Excludes::Excludes(const std::vector<std::string>& patterns) {
    patterns_.reserve(patterns.size());
    for (const auto& pattern : patterns) {
        patterns_.emplace_back(pattern);
    }
}

bool Excludes::matches(std::string_view name, std::string_view relative_path) const {
    std::u32string lowered_name, lowered_relative;
    append_lower(lowered_name, name);
    append_lower_path(lowered_relative, relative_path);
    return matches_lowered(lowered_name, lowered_relative);
}

}  // namespace strandkeep::patterns
