// The update check: reads the update manifest and decides whether it offers a newer version
// with a build for this platform, under the rules on its addresses (HTTPS only, the download
// on the manifest's host), its digest and, in a build with an update key, its signature. Also
// home of the error kind that every expected failure of an update raises.
// Thread-safety: no shared state; `check` runs on the one update thread, the others anywhere.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

#include "update/update_http.h"
#include "update/update_signature.h"

namespace strandkeep::update_check {

// Every expected failure of an update; its text is meant for the user.
class UpdateError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The largest manifest read, counted on the body as it arrives (after any content encoding);
// a real one is a few hundred bytes.
inline constexpr std::size_t MAX_MANIFEST_BYTES = 65536;
// The deepest nesting of objects and arrays in a manifest (the top level counts as one); a real
// one has two levels.
inline constexpr int MAX_MANIFEST_DEPTH = 32;

// What an update check gives.
struct UpdateInfo {
    std::string version;   // the manifest's version text, trimmed
    std::string url;       // the download address, trimmed
    std::string sha256;    // 64 lower-case hex digits
    std::string notes;     // the manifest's "notes", not trimmed; "" when missing
    std::string platform;  // the platform key that was used
};

// "windows", "linux", or the running system's own identifier.
std::string platform_key();

// Reads the manifest at `url`, within options.timeouts (manifest and manifest_total). With a
// `key` (by default the build's own), the manifest's signature file, at `url` followed by
// update_signature::SIGNATURE_SUFFIX, is read under the same rules and must hold that key's
// signature over the manifest's bytes before anything in the manifest counts: a missing (HTTP
// 404 or 410), malformed or wrong signature is an UpdateError. Without a key no signature is
// asked for. Gives none for an empty url, a version that is not newer, or a manifest without a
// build for this platform. Throws UpdateError for the rules of the manifest (a body over
// MAX_MANIFEST_BYTES or nested deeper than MAX_MANIFEST_DEPTH is not taken as valid JSON),
// update_http::HttpError for the transfer, and another std::exception when the manifest's top
// level is not a JSON object.
std::optional<UpdateInfo> check(
    const std::string& url, const update_http::ClientOptions& options = {},
    const std::optional<update_signature::PublicKey>& key = update_signature::build_key());

}  // namespace strandkeep::update_check
