// How values that people may have edited by hand in the settings file are read: the two
// conversion rules (truth value, integer) and the forgiving readers of texts and lists built on
// them. A value that does not convert is never an error: the caller keeps its default.
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace strandkeep::config_values {

// False for false, null, 0, "", [] and {}; true for every other value ("false", "0" and " "
// included).
bool truth_value(const nlohmann::json& value);

// A JSON integer as it is; a number with a fraction cut toward zero; true 1, false 0; a text
// that is an optional sign and decimal digits between white space. A number beyond 64 bits
// (an infinity included) gives INT64_MAX or INT64_MIN, so it stays beyond every range rather
// than unreadable. Nothing otherwise (NaN included).
std::optional<std::int64_t> integer_value(const nlohmann::json& value);

// The text form of a value where the file should hold a text: numbers and booleans as their
// JSON text; null, arrays and objects as the empty text.
std::string text_value(const nlohmann::json& value);

// The text of `object[key]` when that counts as true, else the empty text.
std::string text_if_true(const nlohmann::json& object, const char* key);

// A list a hand editor may have written as one value: an array gives its elements, a value
// that counts as false (or no value) gives none, and any other single value stands for a list
// of that one value. The pointers point into `object`.
std::vector<const nlohmann::json*> elements_of(const nlohmann::json& object, const char* key);

}  // namespace strandkeep::config_values
