#include "update/update_check.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/logging.h"
#include "update/version.h"

namespace strandkeep::update_check {
namespace {

auto log() {
    return logging::get("updater");
}

std::string trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool is_https(const std::string& url) {
    return lowered(url).rfind("https://", 0) == 0;
}

// A manifest value as text: strings as they are, numbers in their shortest decimal form, other
// values in their JSON form (so that a wrong type never passes as a usable value). Absent or
// null gives "".
std::string as_text(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return {};
    }
    return found->is_string() ? found->get<std::string>() : found->dump();
}

using update_http::host_of;

// The body at `url`, under the manifest's limits; `too_large` is thrown once it grows past
// `max_bytes`.
std::string read_small(const std::string& url, const update_http::ClientOptions& options, std::size_t max_bytes,
                       const std::string& too_large) {
    update_http::RequestLimits limits;
    limits.timeout = options.timeouts.manifest;
    limits.total = options.timeouts.manifest_total;
    // Counted after decoding anyway; not asking for a compressed body keeps the bytes on the
    // wire equal to the bytes counted.
    limits.accept_encoding = false;
    std::string body;
    update_http::get(url, limits, options, [&](std::string_view chunk) {
        if (body.size() + chunk.size() > max_bytes) {
            throw UpdateError(too_large);
        }
        body.append(chunk);
    });
    return body;
}

// The manifest's body, refused once it grows past MAX_MANIFEST_BYTES.
std::string read_manifest(const std::string& url, const update_http::ClientOptions& options) {
    return read_small(url, options, MAX_MANIFEST_BYTES,
                      "The manifest is not valid JSON: it is larger than " + std::to_string(MAX_MANIFEST_BYTES) +
                          " bytes.");
}

std::string malformed_signature(const std::string& signature_url) {
    return "The update manifest's signature file at " + signature_url +
           " is not a signature (the base64 of 64 bytes), so nothing is installed. Check the update address "
           "in the settings, or try again later.";
}

// Throws UpdateError unless the signature file beside the manifest holds `key`'s signature over
// exactly `manifest`. Its address is the manifest's own with a suffix, so that it is fetched
// under the same rules (https, the same host) without a second setting.
void require_signature(const std::string& url, const std::string& manifest, const update_signature::PublicKey& key,
                       const update_http::ClientOptions& options) {
    const std::string signature_url = url + std::string(update_signature::SIGNATURE_SUFFIX);
    std::string signature_file;
    try {
        signature_file = read_small(signature_url, options, update_signature::MAX_SIGNATURE_FILE_BYTES,
                                    malformed_signature(signature_url));
    } catch (const update_http::HttpError& e) {
        // Only an answer that the file is not there means "unsigned"; a server error or a
        // refused transfer stays what it is, a failure of the transfer.
        if (e.status() != 404 && e.status() != 410) {
            throw;
        }
        throw UpdateError("The update manifest is not signed: the server has no signature file at " + signature_url +
                          " (HTTP " + std::to_string(e.status()) +
                          "), so nothing is installed. This program installs only updates signed by its publisher; "
                          "check the update address in the settings.");
    }
    switch (update_signature::verify(manifest, signature_file, key)) {
    case update_signature::Verdict::verified:
        return;
    case update_signature::Verdict::malformed:
        throw UpdateError(malformed_signature(signature_url));
    case update_signature::Verdict::mismatch:
        break;
    }
    throw UpdateError("The update manifest's signature does not verify, so nothing is installed: the manifest was "
                      "changed after it was signed, or signed with a key this program does not trust. Check the "
                      "update address in the settings, or try again later.");
}

// Thrown from the parser's callback: nesting deeper than a manifest has.
struct TooDeep {};

// Parses the manifest. Nesting is refused while it is read, before anything (a message's
// text of a value, a comparison) could walk it recursively and run out of stack.
nlohmann::json parse_manifest(const std::string& body) {
    const nlohmann::json::parser_callback_t depth_limit =
        [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
            if ((event == nlohmann::json::parse_event_t::object_start ||
                 event == nlohmann::json::parse_event_t::array_start) &&
                depth >= MAX_MANIFEST_DEPTH) {
                throw TooDeep{};
            }
            return true;
        };
    try {
        return nlohmann::json::parse(body, depth_limit);
    } catch (const TooDeep&) {
        throw UpdateError("The manifest is not valid JSON: its values are nested more than " +
                          std::to_string(MAX_MANIFEST_DEPTH) + " levels deep.");
    } catch (const nlohmann::json::exception& e) {
        // Every failure of the parser: syntax, and numbers beyond what a double holds.
        std::string message = e.what();
        // Drop the library's "[json.exception.parse_error.101] " tag: the rest is for people.
        if (const auto tag_end = message.find("] ");
            message.rfind("[json.exception.", 0) == 0 && tag_end != std::string::npos) {
            message.erase(0, tag_end + 2);
        }
        throw UpdateError("The manifest is not valid JSON: " + message);
    }
}

bool is_sha256_hex(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

std::string platform_key() {
#if defined(_WIN32)
    return "windows";
#elif defined(__linux__)
    return "linux";
#elif defined(__APPLE__)
    return "darwin";
#elif defined(__FreeBSD__)
    return "freebsd";
#else
    return "unknown";
#endif
}

std::optional<UpdateInfo> check(const std::string& url, const update_http::ClientOptions& options,
                                const std::optional<update_signature::PublicKey>& key) {
    if (url.empty()) {
        return std::nullopt;
    }
    if (!is_https(url)) {
        throw UpdateError("The update URL must use https.");
    }
    const std::string body = read_manifest(url, options);
    // Before anything in the manifest counts, even whether it is JSON.
    if (key) {
        require_signature(url, body, *key, options);
    }
    const nlohmann::json manifest = parse_manifest(body);
    if (!manifest.is_object()) {
        throw std::runtime_error("The update manifest is not a JSON object (" + url + ").");
    }

    UpdateInfo info;
    info.version = trimmed(as_text(manifest, "version"));
    if (info.version.empty()) {
        throw UpdateError("The manifest must contain a version.");
    }
    if (!version::is_newer(info.version)) {
        return std::nullopt;
    }

    info.platform = platform_key();
    const auto build = manifest.find(info.platform);
    const nlohmann::json* source = nullptr;
    if (build != manifest.end() && build->is_object()) {
        source = &*build;
    } else if (info.platform == "windows") {
        source = &manifest;  // the older form: the top level has always been the Windows build
    } else {
        log()->info("Update {} exists but has no '{}' build in the manifest. Skipping.",
                    info.version, info.platform);
        return std::nullopt;
    }
    info.url = trimmed(as_text(*source, "url"));
    info.sha256 = lowered(trimmed(as_text(*source, "sha256")));
    info.notes = as_text(manifest, "notes");

    if (info.url.empty() || info.sha256.empty()) {
        throw UpdateError("The manifest has no download info for " + info.platform + ".");
    }
    if (!is_https(info.url)) {
        throw UpdateError("The download URL must use https.");
    }
    if (host_of(info.url) != host_of(url) || host_of(url).empty()) {
        throw UpdateError("The download URL points to a different host than the manifest.");
    }
    if (!is_sha256_hex(info.sha256)) {
        throw UpdateError("The sha256 value is malformed.");
    }
    return info;
}

}  // namespace strandkeep::update_check
