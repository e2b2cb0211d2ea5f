// The update client's HTTPS transfers: one GET whose body is handed on piece by piece. Every
// request sends the product's headers, verifies the server's certificate and host name, and
// follows at most MAX_REDIRECTS redirects, each to an https address on the first address's
// host (the update channel trusts that one host alone). How long it waits and which authorities
// it trusts are options, so that tests can name their own.
// Thread-safety: no shared state (libcurl's global set-up runs once); any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace strandkeep::update_http {

// A failure of the HTTP client: no connection, a time-out, a refused address or certificate,
// an option the library refused, or a final status of 400 or above. A refused redirect carries
// CURLE_UNSUPPORTED_PROTOCOL (not https), CURLE_REMOTE_ACCESS_DENIED (another host) or
// CURLE_TOO_MANY_REDIRECTS.
class HttpError : public std::runtime_error {
  public:
    HttpError(const std::string& text, int curl_code, long status)
        : std::runtime_error(text), curl_code_(curl_code), status_(status) {}
    // libcurl's result code (CURLcode).
    int curl_code() const { return curl_code_; }
    // The HTTP status of the last response, 0 when there was none.
    long status() const { return status_; }

  private:
    int curl_code_;
    long status_;
};

// The HttpError code of a transfer ended by ClientOptions::cancelled (CURLE_ABORTED_BY_CALLBACK).
inline constexpr int CANCELLED_CODE = 42;

inline constexpr std::size_t DOWNLOAD_CHUNK_BYTES = 262144;  // the largest piece handed on
inline constexpr long MANIFEST_TIMEOUT_SECONDS = 15;
inline constexpr long DOWNLOAD_TIMEOUT_SECONDS = 60;
inline constexpr long MANIFEST_TOTAL_SECONDS = 60;
inline constexpr std::uint32_t DOWNLOAD_MIN_BYTES_PER_SECOND = 16384;
inline constexpr int MAX_REDIRECTS = 5;

// How long a request may take. Every request waits for its connection as long as its time-out
// says. The manifest is small: it must keep arriving (a piece at least every time-out) and be
// complete within its total limit, so that a server that drips a byte at a time cannot hold the
// update thread. A download may take as long as it needs on a slow but real line; it ends when
// it stays below its minimum speed for as long as its time-out.
struct Timeouts {
    std::chrono::seconds manifest{MANIFEST_TIMEOUT_SECONDS};
    std::chrono::seconds download{DOWNLOAD_TIMEOUT_SECONDS};
    std::chrono::milliseconds manifest_total{std::chrono::seconds(MANIFEST_TOTAL_SECONDS)};
    std::uint32_t download_min_bytes_per_second = DOWNLOAD_MIN_BYTES_PER_SECOND;
};

// What bounds one GET.
struct RequestLimits {
    std::chrono::seconds timeout;  // for the connection, and the span over which speed counts
    std::uint32_t min_bytes_per_second = 1;  // slower than this for `timeout`: a time-out
    std::chrono::milliseconds total{0};      // the whole request, redirects included; 0: none
    bool accept_encoding = true;             // whether to ask for a compressed body
};

// One GET: hands the body to `consume` piece by piece and fails as the HTTPS client does.
using Transfer = std::function<void(const std::string& url, long timeout_seconds,
                                    const std::function<void(std::string_view)>& consume)>;

// How the client reaches servers. A release uses the defaults: the system's trusted
// certificate authorities and the written time-outs. Tests name their own authority and set
// the time-outs short.
struct ClientOptions {
    std::filesystem::path ca_file;  // PEM file of trusted authorities; empty: the system's
    // Takes the place of the HTTPS client, for tests on systems where no local HTTPS server can
    // be verified honestly (a Windows build under Wine). Empty: the HTTPS client. Every rule on
    // the addresses still applies before it is called.
    Transfer transfer;
    Timeouts timeouts;
    // Asked before the request and then often while it runs (between pieces, and at least once
    // a second while the server is silent): true ends the transfer with HttpError
    // CANCELLED_CODE. The program's Quit sets it. Empty: never.
    std::function<bool()> cancelled;
};

// GETs `url` (which must be https) and hands the decoded body to `consume` in pieces of at
// most DOWNLOAD_CHUNK_BYTES, within `limits`. Redirect answers are followed (their bodies are
// not handed on) while they stay on https and on the host of `url`. Throws HttpError (with
// CANCELLED_CODE once options.cancelled says so); a failure thrown by `consume` ends the
// transfer and reaches the caller unchanged.
void get(const std::string& url, const RequestLimits& limits, const ClientOptions& options,
         const std::function<void(std::string_view)>& consume);

// The host part of a URL in lower case, without user information and port ("" when the URL
// cannot be read). Parsed by libcurl, the same parser that makes the requests.
std::string host_of(const std::string& url);

}  // namespace strandkeep::update_http
