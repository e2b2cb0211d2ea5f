#include "update/update_signature.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>

namespace strandkeep::update_signature {
namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int sextet(char c) {
    const auto at = ALPHABET.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

#ifdef STRANDKEEP_UPDATE_PUBLIC_KEY
// The base64 of 32 bytes: 43 characters, the last carrying two bits of nothing, and one '='.
constexpr bool is_key_text(std::string_view text) {
    if (text.size() != 44 || text.back() != '=') {
        return false;
    }
    for (const char c : text.substr(0, 43)) {
        if (sextet(c) < 0) {
            return false;
        }
    }
    return (sextet(text[42]) & 0x3) == 0;
}
constexpr std::string_view BUILD_KEY_TEXT = STRANDKEEP_UPDATE_PUBLIC_KEY;
// CMake checks the text too; this keeps a wrong definition from giving a build that no
// manifest can satisfy.
static_assert(is_key_text(BUILD_KEY_TEXT),
              "STRANDKEEP_UPDATE_PUBLIC_KEY must be the base64 of a 32-byte Ed25519 public key");
#endif

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Whether OpenSSL verifies `signature` over `message` with `key`. A refusal leaves its reasons
// in the thread's OpenSSL error queue; they are dropped, so that no later TLS call on this thread
// mistakes them for its own.
bool signature_verifies(std::string_view message, const std::string& signature, const PublicKey& key) {
    const std::unique_ptr<EVP_PKEY, KeyFree> public_key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    const std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    if (!public_key || !context) {
        ERR_clear_error();
        throw std::runtime_error("OpenSSL could not take the update public key.");
    }
    // Ed25519 hashes the message itself: no digest is named, and the message goes in whole.
    const bool verified =
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, public_key.get()) == 1 &&
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                         message.size()) == 1;
    ERR_clear_error();
    return verified;
}

}  // namespace

std::optional<PublicKey> build_key() {
#ifdef STRANDKEEP_UPDATE_PUBLIC_KEY
    return key_from_base64(BUILD_KEY_TEXT);
#else
    return std::nullopt;
#endif
}

std::optional<PublicKey> key_from_base64(std::string_view text) {
    const auto bytes = from_base64(trimmed(text));
    if (!bytes || bytes->size() != PUBLIC_KEY_BYTES) {
        return std::nullopt;
    }
    PublicKey key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

std::string to_base64(std::string_view bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        const std::size_t count = std::min<std::size_t>(3, bytes.size() - at);
        std::uint32_t group = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            group = (group << 8) | (i < count ? static_cast<unsigned char>(bytes[at + i]) : 0u);
        }
        for (std::size_t i = 0; i < 4; ++i) {
            text += i <= count ? ALPHABET[(group >> (18 - 6 * i)) & 0x3f] : '=';
        }
    }
    return text;
}

std::optional<std::string> from_base64(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    std::string bytes;
    std::uint32_t bits = 0;
    int pending = 0;  // bits read but not yet given out as a byte
    for (const char c : text.substr(0, text.size() - padding)) {
        const int value = sextet(c);
        if (value < 0) {
            return std::nullopt;
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            bytes += static_cast<char>((bits >> pending) & 0xff);
        }
    }
    // One '=' leaves two bits over, two leave four; they are zero in the one canonical text.
    if (pending != static_cast<int>(padding) * 2 || (bits & ((1u << pending) - 1)) != 0) {
        return std::nullopt;
    }
    return bytes;
}

Verdict verify(std::string_view manifest, std::string_view signature_file, const PublicKey& key) {
    const auto signature = from_base64(trimmed(signature_file));
    if (!signature || signature->size() != SIGNATURE_BYTES) {
        return Verdict::malformed;
    }
    return signature_verifies(manifest, *signature, key) ? Verdict::verified : Verdict::mismatch;
}

}  // namespace strandkeep::update_signature
