// The update client's HTTPS transfers: one GET whose body is handed on piece by piece. Every
// request sends the product's headers, verifies the server's certificate and host name, and
// follows redirects to https addresses only. How long it waits and which authorities it trusts
// are options, so that tests can name their own.
// Thread-safety: no shared state (libcurl's global set-up runs once); any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace strandkeep::update_http {

// A failure of the HTTP client: no connection, a time-out, a refused address or certificate,
// or a final status of 400 or above.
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

inline constexpr std::size_t DOWNLOAD_CHUNK_BYTES = 262144;  // the largest piece handed on
inline constexpr long MANIFEST_TIMEOUT_SECONDS = 15;
inline constexpr long DOWNLOAD_TIMEOUT_SECONDS = 60;

// How long a request waits for its connection and then for each piece of data; a transfer
// that keeps delivering may take longer as a whole.
struct Timeouts {
    std::chrono::seconds manifest{MANIFEST_TIMEOUT_SECONDS};
    std::chrono::seconds download{DOWNLOAD_TIMEOUT_SECONDS};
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
};

// GETs `url` (which must be https) and hands the decoded body to `consume` in pieces of at
// most DOWNLOAD_CHUNK_BYTES. `timeout_seconds` bounds connecting and every wait for data.
// Throws HttpError; a failure thrown by `consume` ends the transfer and reaches the caller
// unchanged.
void get(const std::string& url, long timeout_seconds, const ClientOptions& options,
         const std::function<void(std::string_view)>& consume);

}  // namespace strandkeep::update_http
