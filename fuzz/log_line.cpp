// Any text quoted in a log line: what reaches the log holds no control character (so it can
// never start a line of its own), stays within the cap plus the cut mark, and is left alone by
// a second pass (text the log already made safe is written as it is).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/log_file.h"

using namespace strandkeep;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    constexpr std::size_t CAP = 64;
    const std::string shown = log_file::one_line(text, CAP);
    if (shown.size() > CAP + std::string_view("\u2026").size()) {
        __builtin_trap();
    }
    for (const char c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            __builtin_trap();
        }
    }
    if (shown.find("\u2028") != std::string::npos || shown.find("\u2029") != std::string::npos ||
        shown.find("\u0085") != std::string::npos) {
        __builtin_trap();
    }
    if (log_file::one_line(shown, std::string::npos) != shown) {
        __builtin_trap();
    }
    return 0;
}
