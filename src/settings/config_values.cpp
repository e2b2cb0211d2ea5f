/*
 * Reads loosely typed JSON values as truth values, integers, texts or lists by switching on the
 * stored type. `truth_value` is the gate for the two readers that take a key: what counts as false
 * is treated there like a missing key, before any conversion. `integer_value` stands apart,
 * signalling an unreadable value with an empty optional and an oversized one by saturating.
 * Nothing here changes the JSON it is given.
 */
#include "settings/config_values.h"

#include <cmath>

#include "settings/config_text.h"

namespace strandkeep::config_values {

using Json = nlohmann::json;

bool truth_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;  // NaN counts as true
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
        case Json::value_t::binary:
            return !value.empty();
    }
    return true;
}

std::optional<std::int64_t> integer_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        case Json::value_t::number_integer:
            return value.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            const std::uint64_t number = value.get<std::uint64_t>();
            // Clamped before the cast, which would otherwise turn values from 2^63 up into
            // negative numbers.
            if (number > static_cast<std::uint64_t>(INT64_MAX)) {
                return INT64_MAX;
            }
            return static_cast<std::int64_t>(number);
        }
        case Json::value_t::number_float: {
            const double cut = std::trunc(value.get<double>());
            // Has to come before the range checks: NaN fails both comparisons and would reach the
            // cast, whose result is then undefined.
            if (std::isnan(cut)) {
                return std::nullopt;
            }
            // [-2^63, 2^63) is exactly the set of whole doubles that fit. An infinity can only
            // come from a literal too large for a double, so it saturates like any huge number.
            if (cut < -9223372036854775808.0) {
                return INT64_MIN;
            }
            // INT64_MAX has no exact double, so the bound is 2^63 itself, and equality already
            // counts as too large.
            if (cut >= 9223372036854775808.0) {
                return INT64_MAX;
            }
            return static_cast<std::int64_t>(cut);
        }
        case Json::value_t::string: {
            const std::string text = config_text::trimmed(value.get_ref<const std::string&>());
            std::size_t pos = 0;
            bool negative = false;
            if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
                negative = text[pos] == '-';
                ++pos;
            }
            // Catches blank text and a lone sign, which would otherwise read as 0.
            if (pos == text.size()) {
                return std::nullopt;
            }
            // Accumulate toward the negative side, which holds one more value than the positive;
            // once beyond 64 bits the digits are still checked, and the number saturates.
            std::int64_t number = 0;
            bool beyond = false;
            for (; pos < text.size(); ++pos) {
                const char c = text[pos];
                if (c < '0' || c > '9') {
                    return std::nullopt;
                }
                const int digit = c - '0';
                // Tests whether `number * 10 - digit` would pass INT64_MIN, without computing it.
                // With `number` at -922337203685477580, digit 8 gives a bound of
                // -922337203685477580 and is accepted, landing exactly on INT64_MIN; digit 9 gives
                // -922337203685477579, so the number is beyond.
                if (beyond || number < (INT64_MIN + digit) / 10) {
                    beyond = true;
                    continue;
                }
                number = number * 10 - digit;
            }
            if (negative) {
                return beyond ? INT64_MIN : number;
            }
            // INT64_MIN cannot be negated, so "9223372036854775808" saturates here although its
            // digits fitted on the negative side.
            return beyond || number == INT64_MIN ? INT64_MAX : -number;
        }
        default:
            return std::nullopt;
    }
}

std::string text_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return value.get_ref<const std::string&>();
        case Json::value_t::boolean:
            return value.get<bool>() ? "true" : "false";
        case Json::value_t::number_integer:
            return std::to_string(value.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return std::to_string(value.get<std::uint64_t>());
        case Json::value_t::number_float:
            return value.dump();
        default:
            return {};
    }
}

// The truth test makes 0 and false give the empty text, where `text_value` alone would give "0"
// and "false". A non-empty array or object passes the test but still ends up empty.
std::string text_if_true(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !truth_value(*found)) {
        return {};
    }
    return text_value(*found);
}

// Only the value as a whole is tested for truth: null gives an empty list, but [null, ""] gives
// two pointers, so callers must handle such elements. The pointers hold only while `object` lives
// and is not modified.
std::vector<const Json*> elements_of(const Json& object, const char* key) {
    std::vector<const Json*> out;
    const auto found = object.find(key);
    if (found == object.end() || !truth_value(*found)) {
        return out;
    }
    if (found->is_array()) {
        for (const Json& element : *found) {
            out.push_back(&element);
        }
    } else {
        // An object lands here as one element; looping over it would yield its member values
        // instead.
        out.push_back(&*found);
    }
    return out;
}

}  // namespace strandkeep::config_values
