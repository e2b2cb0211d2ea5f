/*
 * Splits UTF-8 text into code points through utf8proc and trims, lower-cases, cleans or checks it
 * on that basis. Trimming, lower-casing, cleaning and the validity check first run `decode`, which
 * records the byte offset and length of each code point, so cuts and copies fall between
 * characters. `first_chars` walks the bytes itself and stops at its limit, and the prefix test
 * compares plain bytes. No state is kept between calls.
 */
#include "settings/config_text.h"

#include <cstdint>
#include <vector>

#include <utf8proc.h>

namespace strandkeep::config_text {
namespace {

struct CodePoint {
    std::int32_t value;  // -1 for a byte that is not valid UTF-8
    std::size_t offset;
    std::size_t length;
};

std::vector<CodePoint> decode(std::string_view text) {
    std::vector<CodePoint> out;
    out.reserve(text.size());
    std::size_t offset = 0;
    while (offset < text.size()) {
        utf8proc_int32_t value = -1;
        const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + offset);
        const utf8proc_ssize_t used =
            utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size() - offset), &value);
        // utf8proc reports invalid bytes with a negative result. Stepping over a single byte keeps
        // the loop moving and lets decoding resume at the next valid character.
        if (used <= 0) {
            out.push_back({-1, offset, 1});
            ++offset;
        } else {
            out.push_back({value, offset, static_cast<std::size_t>(used)});
            offset += static_cast<std::size_t>(used);
        }
    }
    return out;
}

// ASCII controls and blanks, the Unicode space separators, line and paragraph separators.
bool is_white_space(std::int32_t c) {
    if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) {
        return true;
    }
    switch (c) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

std::string first_chars(const std::string& text, std::size_t limit) {
    std::size_t count = 0;
    std::size_t offset = 0;
    while (offset < text.size() && count < limit) {
        utf8proc_int32_t value = -1;
        const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + offset);
        const utf8proc_ssize_t used =
            utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size() - offset), &value);
        // Must advance just as `decode` does, so that both count characters alike. "aéb" with a
        // limit of 2 stops at offset 3, after the two bytes of "é".
        offset += used > 0 ? static_cast<std::size_t>(used) : 1;
        ++count;
    }
    return text.substr(0, offset);
}

std::string trimmed(const std::string& text) {
    const std::vector<CodePoint> chars = decode(text);
    std::size_t first = 0;
    // An invalid byte has the value -1, which is no white space, so trimming stops there and keeps
    // it.
    while (first < chars.size() && is_white_space(chars[first].value)) {
        ++first;
    }
    std::size_t last = chars.size();
    while (last > first && is_white_space(chars[last - 1].value)) {
        --last;
    }
    // Without this return, empty or all-blank text would index `chars` past its end below.
    if (first == last) {
        return {};
    }
    const std::size_t begin = chars[first].offset;
    const std::size_t end = chars[last - 1].offset + chars[last - 1].length;
    return text.substr(begin, end - begin);
}

std::string lower_case(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const CodePoint& c : decode(text)) {
        // -1 is no code point to map or encode, so the original byte is copied instead.
        if (c.value < 0) {
            out += text[c.offset];
            continue;
        }
        // Four bytes hold any UTF-8 code point. The lower-case form can differ in length from the
        // original, so offsets into `text` do not carry over to the result.
        utf8proc_uint8_t buffer[4];
        const utf8proc_ssize_t length = utf8proc_encode_char(utf8proc_tolower(c.value), buffer);
        out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
    }
    return out;
}

std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const CodePoint& c : decode(text)) {
        if (c.value < 0) {
            // Each bad byte becomes three, so the result can outgrow the reserved size.
            out += "\xEF\xBF\xBD";
        } else {
            out.append(text, c.offset, c.length);
        }
    }
    return out;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
    for (const CodePoint& c : decode(text)) {
        if (c.value < 0) {
            return c.offset;
        }
    }
    return std::nullopt;
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char a = text[i];
        // Only `text` is lowered; a capital letter in `prefix` would never match.
        const char lowered = (a >= 'A' && a <= 'Z') ? static_cast<char>(a - 'A' + 'a') : a;
        if (lowered != prefix[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace strandkeep::config_text
