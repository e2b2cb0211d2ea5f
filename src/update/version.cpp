#include "update/version.h"

namespace strandkeep::version {

const std::string MANUAL_URL =
    std::string(WEBSITE_URL) + "/dashboard/keys/?product=" + KIND + "&tab=guide";

const std::string USER_AGENT =
    std::string("Quorvex-Strandkeep/") + VERSION + " (+" + WEBSITE_URL + ")";

const std::vector<std::pair<std::string, std::string>> HTTP_HEADERS = {{"User-Agent", USER_AGENT}};

}  // namespace strandkeep::version
