// Any signature file: reading it never crashes, only a real signature by the key verifies (none
// of the fuzzer's inputs is one), and base64 is taken only in its one canonical spelling, so
// that no two texts stand for the same signature.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "update/update_signature.h"

using namespace strandkeep;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const update_signature::PublicKey key{0x3d, 0x40, 0x17, 0xc3, 0xe8, 0x43, 0x89, 0x5a, 0x92, 0xb7, 0x0a,
                                          0xa7, 0x4d, 0x1b, 0x7e, 0xbc, 0x9c, 0x98, 0x2c, 0xcf, 0x2e, 0xc4,
                                          0x96, 0x8c, 0xc0, 0xcd, 0x55, 0xf1, 0x2a, 0xf4, 0x66, 0x0c};
    if (update_signature::verify("{\"version\": \"99\"}", text, key) == update_signature::Verdict::verified) {
        __builtin_trap();
    }
    if (const auto bytes = update_signature::from_base64(text);
        bytes && update_signature::to_base64(*bytes) != text) {
        __builtin_trap();
    }
    update_signature::key_from_base64(text);
    return 0;
}
