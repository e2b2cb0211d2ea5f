#include "update/update_http.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include <curl/curl.h>

#include "base/path_text.h"
#include "update/version.h"

namespace strandkeep::update_http {
namespace {

// A redirect answer's body is thrown away; one longer than this is no redirect but a server
// that keeps the request busy.
constexpr std::size_t MAX_REDIRECT_BODY_BYTES = 65536;

static_assert(CANCELLED_CODE == CURLE_ABORTED_BY_CALLBACK);

[[noreturn]] void throw_cancelled(const std::string& url, long status) {
    throw HttpError("The transfer of " + url + " was cancelled.", CANCELLED_CODE, status);
}

// libcurl asks this between pieces and at least once a second while it waits; non-zero ends
// the transfer with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* cancelled = static_cast<const std::function<bool()>*>(user);
    return (*cancelled)() ? 1 : 0;
}

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A library that refuses an option (a build without the protocol limits, say) would otherwise
// make the request without that protection; the request ends instead.
void require_option(CURLcode code, const char* option) {
    if (code != CURLE_OK) {
        throw HttpError(std::string("The HTTPS client refused its setting ") + option + " (" +
                            curl_easy_strerror(code) +
                            "), so no update request was made. Install the current version of "
                            "the program from the maker's web site.",
                        code, 0);
    }
}

// Sets one libcurl option and ends the request when the library refuses it. A macro, so that
// libcurl's own type checks still see the option and its value, and the message names it.
#define STRANDKEEP_SET_OPTION(handle, option, value) \
    require_option(curl_easy_setopt(handle, option, value), #option)

bool is_redirect(long status) {
    return status >= 300 && status < 400;
}

// The parts of a URL that the address rules look at, in lower case.
struct Address {
    std::string scheme;
    std::string host;
};

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::optional<std::string> url_part(CURLU* handle, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(handle, part, &text, 0) != CURLUE_OK || text == nullptr) {
        return std::nullopt;
    }
    std::string copy = text;
    curl_free(text);
    return lowered(std::move(copy));
}

std::optional<Address> address_of(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    auto scheme = url_part(handle.get(), CURLUPART_SCHEME);
    auto host = url_part(handle.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty()) {
        return std::nullopt;
    }
    return Address{std::move(*scheme), std::move(*host)};
}

// The host every request of one GET stays on: the host of its first address, which must be
// https.
std::string origin_host(const std::string& url) {
    const std::optional<Address> address = address_of(url);
    if (!address) {
        throw HttpError("The update address cannot be read: " + url, CURLE_URL_MALFORMAT, 0);
    }
    if (address->scheme != "https") {
        throw HttpError("Updates are fetched over https only, not from " + url + ".",
                        CURLE_UNSUPPORTED_PROTOCOL, 0);
    }
    return address->host;
}

// Refuses a redirect that leaves https or the origin's host.
void require_allowed_redirect(const std::string& to, const std::string& host, long status) {
    const std::optional<Address> address = address_of(to);
    if (!address || address->scheme != "https") {
        throw HttpError("The update server sent the request on to an address without https (" + to +
                            "), which is refused.",
                        CURLE_UNSUPPORTED_PROTOCOL, status);
    }
    if (address->host != host) {
        throw HttpError("The update server sent the request on to another host (" + to +
                            "). Updates are taken only from " + host +
                            ", the host of the update address; check the update address in "
                            "the settings.",
                        CURLE_REMOTE_ACCESS_DENIED, status);
    }
}

// Receives the body piece by piece; a failure thrown by the consumer ends the transfer and
// reaches the caller unchanged. A redirect's body is dropped: only the final answer counts.
struct BodySink {
    CURL* handle;
    const std::function<void(std::string_view)>* consume;
    std::exception_ptr failure;
    std::size_t redirect_bytes = 0;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const size_t length = size * count;
    if (length == 0) {
        return 0;
    }
    try {
        long status = 0;
        curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
        if (is_redirect(status)) {
            sink->redirect_bytes += length;
            if (sink->redirect_bytes > MAX_REDIRECT_BODY_BYTES) {
                throw HttpError("The update server's redirect answer does not end.",
                                CURLE_WEIRD_SERVER_REPLY, status);
            }
            return length;
        }
        (*sink->consume)(std::string_view(data, length));
        return length;
    } catch (...) {
        sink->failure = std::current_exception();
        return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
    }
}

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

HeaderList product_headers() {
    HeaderList headers(nullptr, &curl_slist_free_all);
    for (const auto& [name, value] : version::HTTP_HEADERS) {
        curl_slist* grown = curl_slist_append(headers.get(), (name + ": " + value).c_str());
        if (grown == nullptr) {
            throw std::bad_alloc();
        }
        headers.release();
        headers.reset(grown);
    }
    return headers;
}

// Every option that stays the same through the redirects of one GET.
void set_request_options(CURL* h, const RequestLimits& limits, const ClientOptions& options,
                         curl_slist* headers, BodySink& sink, char* error_text) {
    STRANDKEEP_SET_OPTION(h, CURLOPT_HTTPHEADER, headers);
    STRANDKEEP_SET_OPTION(h, CURLOPT_PROTOCOLS_STR, "https");
    STRANDKEEP_SET_OPTION(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Redirects are followed here, hop by hop, so that each address is checked before it is
    // asked.
    STRANDKEEP_SET_OPTION(h, CURLOPT_FOLLOWLOCATION, 0L);
    STRANDKEEP_SET_OPTION(h, CURLOPT_SSL_VERIFYPEER, 1L);
    STRANDKEEP_SET_OPTION(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty()) {
        const std::string ca = path_text::to_text(options.ca_file);
        STRANDKEEP_SET_OPTION(h, CURLOPT_CAINFO, ca.c_str());  // libcurl copies the text
        // No folder of authorities besides the file. A library that knows no such folders
        // (Schannel) says so, and then has none to trust anyway.
        const CURLcode no_folder = curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        if (no_folder != CURLE_NOT_BUILT_IN) {
            require_option(no_folder, "CURLOPT_CAPATH");
        }
    } else {
#ifdef _WIN32
        // The Windows certificate store: Schannel uses it anyway, a libcurl on OpenSSL only
        // with this flag (OpenSSL knows no system store of its own on Windows).
        STRANDKEEP_SET_OPTION(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    }
    const long timeout_seconds = static_cast<long>(limits.timeout.count());
    STRANDKEEP_SET_OPTION(h, CURLOPT_CONNECTTIMEOUT, timeout_seconds);
    STRANDKEEP_SET_OPTION(
        h, CURLOPT_LOW_SPEED_LIMIT,
        static_cast<long>(std::max<std::uint32_t>(limits.min_bytes_per_second, 1)));
    STRANDKEEP_SET_OPTION(h, CURLOPT_LOW_SPEED_TIME, timeout_seconds);
    STRANDKEEP_SET_OPTION(h, CURLOPT_NOSIGNAL, 1L);
    STRANDKEEP_SET_OPTION(h, CURLOPT_FAILONERROR, 1L);
    if (limits.accept_encoding) {
        STRANDKEEP_SET_OPTION(h, CURLOPT_ACCEPT_ENCODING, "");  // bodies arrive decoded
    }
    STRANDKEEP_SET_OPTION(h, CURLOPT_BUFFERSIZE, static_cast<long>(DOWNLOAD_CHUNK_BYTES));
    STRANDKEEP_SET_OPTION(h, CURLOPT_WRITEFUNCTION, &on_body);
    STRANDKEEP_SET_OPTION(h, CURLOPT_WRITEDATA, &sink);
    STRANDKEEP_SET_OPTION(h, CURLOPT_ERRORBUFFER, error_text);
    if (options.cancelled) {
        STRANDKEEP_SET_OPTION(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
        STRANDKEEP_SET_OPTION(h, CURLOPT_XFERINFODATA, &options.cancelled);
        STRANDKEEP_SET_OPTION(h, CURLOPT_NOPROGRESS, 0L);
    }
}

// Bounds the next request by what is left of the whole GET's time, if it has a limit.
void set_time_left(CURL* h, const std::optional<std::chrono::steady_clock::time_point>& deadline) {
    if (!deadline) {
        return;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - std::chrono::steady_clock::now());
    // 0 would mean no limit at all to libcurl.
    STRANDKEEP_SET_OPTION(h, CURLOPT_TIMEOUT_MS,
                          static_cast<long>(std::max<long long>(left.count(), 1)));
}

[[noreturn]] void throw_failure(CURL* h, CURLcode code, const std::string& url,
                                const char* error_text) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_HTTP_RETURNED_ERROR) {
        throw HttpError(
            "The server answered " + url + " with HTTP status " + std::to_string(status) + ".",
            code, status);
    }
    std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    throw HttpError(text + " (" + url + ")", code, status);
}

}  // namespace

std::string host_of(const std::string& url) {
    const std::optional<Address> address = address_of(url);
    return address ? address->host : std::string();
}

void get(const std::string& url, const RequestLimits& limits, const ClientOptions& options,
         const std::function<void(std::string_view)>& consume) {
    const std::string host = origin_host(url);
    if (options.cancelled && options.cancelled()) {
        throw_cancelled(url, 0);
    }
    if (options.transfer) {
        options.transfer(url, static_cast<long>(limits.timeout.count()), [&](std::string_view piece) {
            if (options.cancelled && options.cancelled()) {
                throw_cancelled(url, 0);
            }
            consume(piece);
        });
        return;
    }
    global_init_once();
    EasyHandle curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        throw HttpError("The HTTPS client could not be started.", CURLE_FAILED_INIT, 0);
    }
    const HeaderList headers = product_headers();
    BodySink sink{curl.get(), &consume, nullptr};
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* h = curl.get();
    set_request_options(h, limits, options, headers.get(), sink, error_text);

    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (limits.total.count() > 0) {
        deadline = std::chrono::steady_clock::now() + limits.total;
    }
    std::string current = url;
    for (int redirects = 0;; ++redirects) {
        STRANDKEEP_SET_OPTION(h, CURLOPT_URL, current.c_str());
        set_time_left(h, deadline);
        error_text[0] = '\0';
        sink.redirect_bytes = 0;
        const CURLcode code = curl_easy_perform(h);
        if (sink.failure) {
            std::rethrow_exception(sink.failure);
        }
        if (code == CURLE_ABORTED_BY_CALLBACK) {
            long status = 0;
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
            throw_cancelled(current, status);
        }
        if (code != CURLE_OK) {
            throw_failure(h, code, current, error_text);
        }
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (!is_redirect(status)) {
            return;
        }
        char* next = nullptr;
        if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || next == nullptr) {
            throw HttpError("The server answered " + current + " with HTTP status " +
                                std::to_string(status) + " but named no address to go on to.",
                            CURLE_WEIRD_SERVER_REPLY, status);
        }
        const std::string next_url = next;
        if (redirects == MAX_REDIRECTS) {
            throw HttpError("The update server sent the request on more than " +
                                std::to_string(MAX_REDIRECTS) + " times (the last time to " +
                                next_url + "); check the update address in the settings.",
                            CURLE_TOO_MANY_REDIRECTS, status);
        }
        require_allowed_redirect(next_url, host, status);
        current = next_url;
    }
}

#undef STRANDKEEP_SET_OPTION

}  // namespace strandkeep::update_http
