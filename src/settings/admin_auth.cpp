/*
 * Makes and checks the stored form of a password, four fields joined by "$": algorithm word,
 * iteration count, salt and key, the last two in hex. `hash_password` draws a random salt, derives
 * the key and writes the fields. `verify_password` splits them again, derives a key from the typed
 * password with the stored salt and count, and compares the result with the stored key. Both go
 * through `derive_key`, so a change to its digest or key size makes existing strings stop
 * matching.
 */
#include "settings/admin_auth.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/logging.h"

namespace strandkeep::admin_auth {
namespace {

// Applies to new strings only; checking takes the salt's length from the stored field.
constexpr std::size_t SALT_BYTES = 16;
constexpr std::size_t KEY_BYTES = 32;  // the SHA-256 output size
// Occurs neither in the algorithm word nor in decimal or hex digits, so the fields need no
// escaping.
constexpr char SEPARATOR = '$';

spdlog::logger& log() {
    static const auto logger = logging::get("admin_auth");
    return *logger;
}

using Key = std::array<unsigned char, KEY_BYTES>;

// Writes lower-case digits, high half first: byte 79 (0x4F) becomes "4f". `verify_password`
// compares this very text, so the case matters.
std::string to_hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 0x0F];
    }
    return hex;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Hex digits in either case, two per byte; nothing for anything else.
std::optional<std::vector<unsigned char>> from_hex(std::string_view hex) {
    // Must be checked first, since the loop reads digits in pairs and would step past the end on
    // an odd length. An empty text is valid and gives no bytes.
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<unsigned char> bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = hex_digit(hex[i]);
        const int low = hex_digit(hex[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // Example: "4f" gives 4 << 4 | 15 = 79.
        bytes.push_back(static_cast<unsigned char>(high << 4 | low));
    }
    return bytes;
}

// A count of decimal digits from 1 up to MAX_ITERATIONS.
std::optional<int> iteration_count(std::string_view text) {
    std::uint64_t count = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    // `end` must reach the end of the text, or "200000x" would pass as 200000. A sign is refused
    // because the target is unsigned, and a number too large for 64 bits comes back as an error.
    // The upper bound makes the cast to int below lossless.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || count < 1 ||
        count > static_cast<std::uint64_t>(MAX_ITERATIONS)) {
        return std::nullopt;
    }
    return static_cast<int>(count);
}

std::optional<Key> derive_key(const std::string& password, const std::vector<unsigned char>& salt,
                              int iterations) {
    // An empty vector may hand out a null `data()`, so an empty salt is passed as a pointer to a
    // real byte with length 0.
    static const unsigned char no_salt = 0;
    Key key{};
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          salt.empty() ? &no_salt : salt.data(), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), static_cast<int>(key.size()),
                          key.data()) != 1) {
        log().error("[ERROR] The crypto library could not derive a password key.");
        return std::nullopt;
    }
    return key;
}

// Gives one part more than there are separators and keeps empty ones: "a$$b" becomes "a", "" and
// "b". The parts are views into `text` and are valid only as long as it lives.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

}  // namespace

std::string hash_password(const std::string& password) {
    if (password.empty()) {
        throw std::invalid_argument("The password cannot be empty.");
    }
    std::vector<unsigned char> salt(SALT_BYTES);
    // A failed draw must end the call: the buffer would otherwise still hold its initial zeros,
    // and each password would get the same salt.
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
        log().error("[ERROR] The system's secure random source gave no bytes for a password salt.");
        throw std::runtime_error(
            "The system's secure random source failed, so the password could not be stored.");
    }
    const std::optional<Key> key = derive_key(password, salt, ITERATIONS);
    if (!key) {
        throw std::runtime_error("The password could not be hashed by the crypto library.");
    }
    return std::string(detail::ALGO) + SEPARATOR + std::to_string(ITERATIONS) + SEPARATOR +
           to_hex(salt.data(), salt.size()) + SEPARATOR + to_hex(key->data(), key->size());
}

bool verify_password(const std::string& password, const std::string& stored) {
    if (password.empty() || stored.empty()) {
        return false;
    }
    const std::vector<std::string_view> parts = split(stored, SEPARATOR);
    // Checked before any field is read, since the code below indexes up to `parts[3]`.
    if (parts.size() != 4 || parts[0] != detail::ALGO) {
        return false;
    }
    const auto salt = from_hex(parts[2]);
    const auto iterations = iteration_count(parts[1]);
    // Both fields are validated before the costly derivation, so a malformed salt or count is
    // turned down at once.
    if (!salt || !iterations) {
        return false;
    }
    const std::optional<Key> key = derive_key(password, *salt, *iterations);
    if (!key) {
        return false;
    }
    // Lengths are no secret; the digits are compared in constant time.
    const std::string computed = to_hex(key->data(), key->size());
    const std::string_view expected = parts[3];
    // The sizes must match first, because the comparison reads `computed.size()` bytes from both
    // sides.
    return expected.size() == computed.size() &&
           CRYPTO_memcmp(computed.data(), expected.data(), computed.size()) == 0;
}

bool is_configured(const std::string& stored) {
    // Looks at the shape alone. A damaged string such as "x$1$ab$cd" still counts as a set lock,
    // while `verify_password` refuses every password against it.
    return !stored.empty() && std::count(stored.begin(), stored.end(), SEPARATOR) == 3;
}

}  // namespace strandkeep::admin_auth
