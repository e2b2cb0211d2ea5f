// The product's identity: name, version and web addresses. The version string is written here
// and nowhere else; the window header, the executable's properties and the update manifest take
// it from this module. It also reads and compares version texts. Thread-safe: constants and
// pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace strandkeep::version {

inline constexpr const char* VERSION = "1.0.4";
inline constexpr const char* PRODUCT_NAME = "Quorvex Strandkeep";
inline constexpr const char* KIND = "strandkeep";
inline constexpr const char* WEBSITE_URL = "https://www.quorvex.com";

// WEBSITE_URL + "/dashboard/keys/?product=" + KIND + "&tab=guide"
extern const std::string MANUAL_URL;
// "Quorvex-Strandkeep/" + VERSION + " (+" + WEBSITE_URL + ")"
extern const std::string USER_AGENT;
// Headers sent with every HTTP request: the User-Agent.
extern const std::vector<std::pair<std::string, std::string>> HTTP_HEADERS;

// A version text as a sequence of whole numbers (at least one): "v1.0.4-beta" -> 1, 0, 4.
// Leading blanks and "v"/"V" are ignored; the first dot-separated piece that does not begin
// with a digit ends the sequence; nothing usable gives the single element 0. Numbers too large
// for 64 bits count as the largest 64-bit value.
std::vector<std::uint64_t> parse(std::string_view text);

// Whether `candidate` names a later version than `current`: the first differing number decides,
// and a sequence that is the start of a longer one is the older ("1.0.4" < "1.0.4.0").
bool is_newer(std::string_view candidate, std::string_view current = VERSION);

}  // namespace strandkeep::version
