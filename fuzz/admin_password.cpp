// Any stored password string, and a typed password, split at the first line break: checking
// never throws or crashes, hands the key derivation only counts from 1 to MAX_ITERATIONS, and a
// string the program writes for a password verifies against it.
//
// The link wraps PKCS5_PBKDF2_HMAC (see CMakeLists.txt): the stand-in below derives a key from
// the password and salt in one cheap pass, so the parsing around it is what runs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "settings/admin_auth.h"

using namespace strandkeep;

extern "C" int __wrap_PKCS5_PBKDF2_HMAC(const char* pass, int passlen, const unsigned char* salt,
                                        int saltlen, int iter, const EVP_MD* /*digest*/, int keylen,
                                        unsigned char* out) {
    if (iter < 1 || iter > admin_auth::MAX_ITERATIONS || passlen < 0 || saltlen < 0 || keylen < 1) {
        __builtin_trap();
    }
    std::uint32_t state = 2166136261u ^ static_cast<std::uint32_t>(iter);
    const auto mix = [&state](unsigned char byte) { state = (state ^ byte) * 16777619u; };
    for (int i = 0; i < passlen; ++i) {
        mix(static_cast<unsigned char>(pass[i]));
    }
    for (int i = 0; i < saltlen; ++i) {
        mix(salt[i]);
    }
    for (int i = 0; i < keylen; ++i) {
        mix(static_cast<unsigned char>(i));
        out[i] = static_cast<unsigned char>(state >> 24);
    }
    return 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\n');
    const std::string password(input.substr(0, split));
    const std::string stored(split == std::string_view::npos ? std::string_view()
                                                             : input.substr(split + 1));

    (void)admin_auth::is_configured(stored);
    const bool matches = admin_auth::verify_password(password, stored);
    if (matches && (password.empty() || !admin_auth::is_configured(stored))) {
        __builtin_trap();
    }
    if (!password.empty()) {
        const std::string written = admin_auth::hash_password(password);
        if (!admin_auth::verify_password(password, written)) {
            __builtin_trap();
        }
    }
    return 0;
}
