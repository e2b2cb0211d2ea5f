/*
 * Builds the identity strings from the header's constants and compares version texts as number
 * sequences. is_newer runs both texts through parse, which cuts at the dots and has digits_value
 * convert each piece's leading digits. The strings are built during static initialization, so
 * static initializers in other source files must not rely on them.
 */
#include "update/version.h"

namespace strandkeep::version {

const std::string MANUAL_URL =
    std::string(WEBSITE_URL) + "/dashboard/keys/?product=" + KIND + "&tab=guide";

// Must stay above HTTP_HEADERS, which copies it: definitions in one file initialize in order.
const std::string USER_AGENT =
    std::string("Quorvex-Strandkeep/") + VERSION + " (+" + WEBSITE_URL + ")";

const std::vector<std::pair<std::string, std::string>> HTTP_HEADERS = {{"User-Agent", USER_AGENT}};

}  // namespace strandkeep::version

namespace strandkeep::version {
namespace {

constexpr std::string_view BLANKS = " \t\n\r\f\v";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::uint64_t digits_value(std::string_view digits) {
    std::uint64_t value = 0;
    for (char c : digits) {
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap to a small number: at
        // 1844674407370955161 a further 5 still fits, a 6 saturates.
        if (value > (UINT64_MAX - digit) / 10) {
            return UINT64_MAX;
        }
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::vector<std::uint64_t> parse(std::string_view text) {
    const auto first = text.find_first_not_of(BLANKS);
    text = first == std::string_view::npos
               ? std::string_view{}
               : text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
    while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) {
        text.remove_prefix(1);
    }

    std::vector<std::uint64_t> sequence;
    for (;;) {
        const auto dot = text.find('.');
        const std::string_view piece = text.substr(0, dot);
        std::size_t run = 0;
        while (run < piece.size() && is_digit(piece[run])) {
            ++run;
        }
        if (run == 0) {
            break;
        }
        // Text after the digits is dropped but later pieces still count: "1.0.4-beta.2" gives 1,
        // 0, 4, 2.
        sequence.push_back(digits_value(piece.substr(0, run)));
        if (dot == std::string_view::npos) {
            break;
        }
        text.remove_prefix(dot + 1);
    }
    if (sequence.empty()) {
        sequence.push_back(0);
    }
    return sequence;
}

bool is_newer(std::string_view candidate, std::string_view current) {
    // Lexicographic order is exactly the rule: first difference decides, a prefix is smaller.
    return parse(candidate) > parse(current);
}

}  // namespace strandkeep::version
