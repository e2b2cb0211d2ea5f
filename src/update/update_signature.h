// Signed update manifests. The publisher signs each manifest's exact bytes with an Ed25519 key
// and puts the signature beside it, at the manifest's address followed by SIGNATURE_SUFFIX: the
// base64 of the 64 signature bytes. A build configured with the publisher's public key takes
// only manifests whose signature verifies with it, so that whoever takes over the update server
// still cannot offer an executable of their own (the manifest names the download's SHA-256).
// Verified with OpenSSL.
// Thread-safety: no shared state; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace strandkeep::update_signature {

inline constexpr std::size_t PUBLIC_KEY_BYTES = 32;
inline constexpr std::size_t SIGNATURE_BYTES = 64;
// The largest signature file read: a real one is 88 characters and a line end.
inline constexpr std::size_t MAX_SIGNATURE_FILE_BYTES = 1024;
// Appended to the manifest's address, it gives the signature file's.
inline constexpr std::string_view SIGNATURE_SUFFIX = ".sig";

// A raw Ed25519 public key.
using PublicKey = std::array<unsigned char, PUBLIC_KEY_BYTES>;

// The key this build was configured with (the CMake cache variable STRANDKEEP_UPDATE_PUBLIC_KEY);
// none for a build without one, which takes unsigned manifests as they are.
std::optional<PublicKey> build_key();

// The key whose base64 is `text` (blanks around it allowed); none when `text` is not the
// base64 of PUBLIC_KEY_BYTES bytes.
std::optional<PublicKey> key_from_base64(std::string_view text);

// Standard base64 (RFC 4648, with padding, without line breaks).
std::string to_base64(std::string_view bytes);
// The bytes of standard base64; none for anything else (missing padding, blanks or other
// characters inside, bits left over after the last byte).
std::optional<std::string> from_base64(std::string_view text);

enum class Verdict {
    verified,
    malformed,  // the signature file is not the base64 of SIGNATURE_BYTES bytes
    mismatch,   // a signature over other bytes, or by another key
};

// Whether `signature_file` (the base64 of a signature, blanks around it allowed) holds `key`'s
// signature over exactly the bytes of `manifest`.
Verdict verify(std::string_view manifest, std::string_view signature_file, const PublicKey& key);

}  // namespace strandkeep::update_signature
