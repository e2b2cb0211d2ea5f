// The product's identity: name, version and web addresses. The version string is written here
// and nowhere else; the window header, the executable's properties and the update manifest take
// it from this module. Thread-safe: constants.
#pragma once

#include <string>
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

}  // namespace strandkeep::version
