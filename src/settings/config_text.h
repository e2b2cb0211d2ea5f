// UTF-8 text as the settings file's hand editors write it, counted in code points: white space
// at the ends, cutting to a number of characters, simple lower case, and making text safe for a
// log line. Bytes that are not valid UTF-8 (possible only in texts that did not come from the
// JSON parser) count as one character each and are kept as they are.
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace strandkeep::config_text {

// Without white space at either end: ASCII controls and blanks plus the Unicode space
// separators, line and paragraph separators.
std::string trimmed(const std::string& text);

// The first `limit` characters, never cutting a character in two.
std::string first_chars(const std::string& text, std::size_t limit);

// Lower case, one code point at a time (simple Unicode case mapping).
std::string lower_case(const std::string& text);

// Bytes that are not UTF-8 replaced by U+FFFD, so that a log line stays valid text.
std::string printable(const std::string& text);

// Position of the first byte that is not part of valid UTF-8, if any.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

// Whether `text` begins with `prefix` (given in lower case), ASCII letters compared without case.
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

}  // namespace strandkeep::config_text
