// Any manifest body: the update check either gives an offer that keeps its promises (a newer
// version, an https download, a digest of 64 lower-case hex digits), gives none, or
// refuses with a runtime error (a message for the user). Anything else escaping it, a JSON
// library error say, would reach the user as a crash with a trace in the log.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "update/update_check.h"
#include "update/version.h"

using namespace strandkeep;

namespace {

constexpr const char* MANIFEST_URL = "https://updates.example.com/strandkeep/manifest.json";

bool is_https(std::string url) {
    for (char& c : url) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return url.rfind("https://", 0) == 0;
}

bool is_lower_hex(const std::string& text) {
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    update_http::ClientOptions options;
    options.transfer = [body](const std::string&, long,
                              const std::function<void(std::string_view)>& consume) {
        consume(body);
    };
    try {
        // Without a key, so that a build with one still reads every body as a manifest.
        const auto offer = update_check::check(MANIFEST_URL, options, std::nullopt);
        if (offer && (!is_https(offer->url) || offer->sha256.size() != 64 ||
                      !is_lower_hex(offer->sha256) || !version::is_newer(offer->version))) {
            __builtin_trap();
        }
    } catch (const std::runtime_error&) {
        // update_check::UpdateError, or the manifest is no JSON object: both are told to the user.
    }
    return 0;
}
