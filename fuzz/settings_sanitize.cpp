// Any JSON value a settings file may hold goes through the repair rules. They must never throw
// or crash, and what they give must be a fixed point: saved and loaded again, repaired settings
// stay exactly as they are (otherwise every start would change the file).
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "settings/config_document.h"
#include "settings/config_sanitize.h"

using namespace strandkeep;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto document = nlohmann::json::parse(data, data + size, nullptr, false);
    if (document.is_discarded()) {
        return 0;
    }
    const Config repaired = config_sanitize::sanitize(document);
    if (config_sanitize::sanitize(repaired) != repaired) {
        __builtin_trap();
    }
    const auto saved = nlohmann::json::parse(config_document::to_json(repaired).dump());
    if (config_sanitize::sanitize(saved) != repaired) {
        __builtin_trap();
    }
    return 0;
}
