// Any two version texts, split at the first line break: reading them never fails and always
// gives at least one number, and "is newer" is a strict order (never both ways, never a text
// newer than itself).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/version.h"

using namespace strandkeep;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\n');
    const std::string_view first = input.substr(0, split);
    const std::string_view second =
        split == std::string_view::npos ? input : input.substr(split + 1);
    if (version::parse(first).empty() || version::parse(second).empty()) {
        __builtin_trap();
    }
    const bool first_newer = version::is_newer(first, second);
    const bool second_newer = version::is_newer(second, first);
    if ((first_newer && second_newer) || version::is_newer(first, first)) {
        __builtin_trap();
    }
    if (!first_newer && !second_newer && version::parse(first) != version::parse(second)) {
        __builtin_trap();
    }
    return 0;
}
