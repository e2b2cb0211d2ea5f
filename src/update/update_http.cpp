#include "update/update_http.h"

#include <exception>
#include <memory>
#include <mutex>
#include <new>

#include <curl/curl.h>

#include "base/path_text.h"
#include "update/version.h"

namespace strandkeep::update_http {
namespace {

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Receives the body piece by piece; a failure thrown by the consumer ends the transfer and
// reaches the caller unchanged.
struct BodySink {
    std::function<void(std::string_view)> consume;
    std::exception_ptr failure;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const size_t length = size * count;
    if (length == 0) {
        return 0;
    }
    try {
        sink->consume(std::string_view(data, length));
        return length;
    } catch (...) {
        sink->failure = std::current_exception();
        return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
    }
}

}  // namespace

void get(const std::string& url, long timeout_seconds, const ClientOptions& options,
         const std::function<void(std::string_view)>& consume) {
    if (options.transfer) {
        options.transfer(url, timeout_seconds, consume);
        return;
    }
    global_init_once();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        throw HttpError("The HTTPS client could not be started.", CURLE_FAILED_INIT, 0);
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr,
                                                                        &curl_slist_free_all);
    for (const auto& [name, value] : version::HTTP_HEADERS) {
        curl_slist* grown = curl_slist_append(headers.get(), (name + ": " + value).c_str());
        if (grown == nullptr) {
            throw std::bad_alloc();
        }
        headers.release();
        headers.reset(grown);
    }

    BodySink sink{consume, nullptr};
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 30L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty()) {
        const std::string ca = path_text::to_text(options.ca_file);
        curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());  // libcurl copies the text
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    } else {
#ifdef _WIN32
        // The Windows certificate store: Schannel uses it anyway, a libcurl on OpenSSL only
        // with this flag (OpenSSL knows no system store of its own on Windows).
        curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    }
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timeout_seconds);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, timeout_seconds);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // bodies arrive decoded
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(DOWNLOAD_CHUNK_BYTES));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);

    const CURLcode code = curl_easy_perform(h);
    if (sink.failure) {
        std::rethrow_exception(sink.failure);
    }
    if (code == CURLE_OK) {
        return;
    }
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

}  // namespace strandkeep::update_http
