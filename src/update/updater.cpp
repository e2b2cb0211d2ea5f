#include "update/updater.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "base/file_io.h"
#include "base/logging.h"
#include "base/path_text.h"
#include "update/version.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <openssl/rand.h>
#include <share.h>
#include <sys/stat.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
extern char** environ;
#endif

namespace strandkeep::updater {
namespace fs = std::filesystem;
namespace {

auto log() {
    return logging::get("updater");
}

// The download table, by platform key.
struct PlatformBinary {
    std::string_view key;
    std::string_view suffix;
    std::string_view magic;  // empty: no file-type test
    std::string_view description;
};
constexpr std::array PLATFORM_BINARY = {
    PlatformBinary{"windows", ".exe", "MZ", "a Windows executable"},
    PlatformBinary{"linux", "",
                   "\x7f"
                   "ELF",
                   "a Linux executable"},
};
constexpr PlatformBinary OTHER_BINARY{"", "", "", "an executable"};

const PlatformBinary& binary_for(const std::string& key) {
    for (const auto& entry : PLATFORM_BINARY) {
        if (entry.key == key) {
            return entry;
        }
    }
    return OTHER_BINARY;
}

// ---------------------------------------------------------------------------------------------
// Text helpers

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

// The host part of a URL in lower case, without user information and port ("" when the URL
// cannot be read). Parsed by libcurl, the same parser that later makes the request.
std::string host_of(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return {};
    }
    char* host = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) {
        return {};
    }
    std::string text = lowered(host);
    curl_free(host);
    return text;
}

bool is_sha256_hex(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::error_code errno_code() {
    return std::error_code(errno, std::generic_category());
}

// The operating system's description of a failure with the path(s) concerned.
[[maybe_unused]] std::string system_text(const std::error_code& error, const fs::path& path) {
    return error.message() + ": " + path_text::to_text(path);
}
[[maybe_unused]] std::string system_text(const std::error_code& error, const fs::path& from,
                                         const fs::path& to) {
    return error.message() + ": " + path_text::to_text(from) + " -> " + path_text::to_text(to);
}

// ---------------------------------------------------------------------------------------------
// HTTPS client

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

// GET `url` with the product's headers. `timeout_seconds` bounds connecting and every wait for
// data, not the whole transfer. Redirects are followed to https addresses only, and the request
// itself must be https. Certificates and host names are always verified.
void http_get(const std::string& url, long timeout_seconds, const ClientOptions& options,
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

// ---------------------------------------------------------------------------------------------
// The temporary download file

// An open, newly created file in the system's temporary folder, readable by the user alone.
struct TempFile {
    fs::path path;
    int fd = -1;
};

#ifdef _WIN32
TempFile create_temp_file(std::string_view suffix) {
    const fs::path folder = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[8];
        if (RAND_bytes(random, sizeof random) != 1) {
            throw std::runtime_error("No random bytes for a temporary file name.");
        }
        std::string name = "strandkeep_update_";
        for (unsigned char byte : random) {
            name += "0123456789abcdef"[byte >> 4];
            name += "0123456789abcdef"[byte & 15];
        }
        name += suffix;
        TempFile file{folder / path_text::from_text(name), -1};
        const errno_t failed = _wsopen_s(&file.fd, file.path.c_str(),
                                         _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY | _O_NOINHERIT,
                                         _SH_DENYRW, _S_IREAD | _S_IWRITE);
        if (!failed) {
            return file;
        }
        if (failed != EEXIST) {
            throw fs::filesystem_error("cannot create the download file", file.path,
                                       std::error_code(failed, std::generic_category()));
        }
    }
    throw fs::filesystem_error("cannot create the download file", folder,
                               std::make_error_code(std::errc::file_exists));
}

void write_all(const TempFile& file, std::string_view bytes) {
    while (!bytes.empty()) {
        const int written = _write(file.fd, bytes.data(), static_cast<unsigned>(bytes.size()));
        if (written < 0) {
            throw fs::filesystem_error("cannot write the download file", file.path, errno_code());
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
}

int close_file(int fd) {
    return _close(fd);
}

// The first `count` bytes of a file (fewer when it is shorter).
std::string read_start(const fs::path& path, size_t count) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(count, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}
#else
TempFile create_temp_file(std::string_view suffix) {
    // mkostemps creates the file exclusively with mode 0600 and a random name part.
    std::string pattern =
        path_text::to_text(fs::temp_directory_path() / "strandkeep_update_XXXXXX");
    pattern += suffix;
    const int fd = mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) {
        throw fs::filesystem_error("cannot create the download file", path_text::from_text(pattern),
                                   errno_code());
    }
    return TempFile{path_text::from_text(pattern), fd};
}

void write_all(const TempFile& file, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(file.fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw fs::filesystem_error("cannot write the download file", file.path, errno_code());
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
}

int close_file(int fd) {
    return ::close(fd);
}

// The first `count` bytes of a file (fewer when it is shorter), through a descriptor that no
// child process can inherit.
std::string read_start(const fs::path& path, size_t count) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw fs::filesystem_error("cannot read the download file", path, errno_code());
    }
    std::string bytes(count, '\0');
    size_t filled = 0;
    while (filled < count) {
        const ssize_t got = ::read(fd, bytes.data() + filled, count - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            const std::error_code error = errno_code();
            ::close(fd);
            throw fs::filesystem_error("cannot read the download file", path, error);
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<size_t>(got);
    }
    ::close(fd);
    bytes.resize(filled);
    return bytes;
}
#endif

void close_temp_file(TempFile& file) {
    const int fd = std::exchange(file.fd, -1);
    if (fd >= 0 && close_file(fd) != 0) {
        throw fs::filesystem_error("cannot finish the download file", file.path, errno_code());
    }
}

// SHA-256 fed piece by piece, as 64 lower-case hex digits at the end.
class Sha256 {
  public:
    Sha256() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
        if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
            throw std::runtime_error("SHA-256 is not available.");
        }
    }
    void update(std::string_view bytes) {
        if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) {
            throw std::runtime_error("SHA-256 failed.");
        }
    }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) {
            throw std::runtime_error("SHA-256 failed.");
        }
        std::string text;
        for (unsigned int i = 0; i < length; ++i) {
            text += "0123456789abcdef"[digest[i] >> 4];
            text += "0123456789abcdef"[digest[i] & 15];
        }
        return text;
    }

  private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

// Steps 3 to 6 of a download into the open temporary file.
void fetch_and_verify(const UpdateInfo& info, const PlatformBinary& binary, TempFile& file,
                      const ClientOptions& options) {
    Sha256 sha;
    std::uint64_t total = 0;
    http_get(info.url, DOWNLOAD_TIMEOUT_SECONDS, options, [&](std::string_view chunk) {
        total += chunk.size();
        // Counted before the chunk is written: a body of exactly the limit is accepted.
        if (total > MAX_DOWNLOAD_BYTES) {
            throw UpdateError("The file is unexpectedly large. Aborting.");
        }
        write_all(file, chunk);
        sha.update(chunk);
    });
    close_temp_file(file);

    const std::string actual = sha.hex();
    if (actual != info.sha256) {
        throw UpdateError(
            "Checksum mismatch. The file may be corrupted or tampered with, so it will not be "
            "installed.\n  expected: " +
            info.sha256 + "\n  actual:   " + actual);
    }
    if (!binary.magic.empty() && read_start(file.path, binary.magic.size()) != binary.magic) {
        throw UpdateError("The downloaded file is not " + std::string(binary.description) + ".");
    }
}

// ---------------------------------------------------------------------------------------------
// Renames inside the executable's folder

#ifdef _WIN32
// A plain rename, never a copy: std::filesystem::rename would copy across volumes
// (MOVEFILE_COPY_ALLOWED) and reports every failure but "access denied" as an I/O error.
// `replace` lets it take the place of an existing file. Gives the failure, or an empty code.
std::error_code move_file(const fs::path& from, const fs::path& to, bool replace) {
    if (!MoveFileExW(from.c_str(), to.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0)) {
        return std::error_code(static_cast<int>(GetLastError()), std::system_category());
    }
    return {};
}
#else
// rename(2): a plain rename that replaces what is at `to` (the swap removed it beforehand where
// nothing may be replaced). Gives the failure, or an empty code.
std::error_code move_file(const fs::path& from, const fs::path& to, bool /*replace*/) {
    std::error_code error;
    fs::rename(from, to, error);
    return error;
}
#endif

// A rename whose failure goes to the caller as the system's error.
void move_or_throw(const fs::path& from, const fs::path& to, bool replace) {
    if (const std::error_code error = move_file(from, to, replace)) {
        throw fs::filesystem_error("cannot rename", from, to, error);
    }
}

// ---------------------------------------------------------------------------------------------
// Starting the new version

#ifdef _WIN32
std::wstring widen(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                        length);
    return wide;
}

std::string narrow(std::wstring_view wide) {
    if (wide.empty()) {
        return {};
    }
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length,
                        nullptr, nullptr);
    return text;
}

Environment current_environment() {
    Environment entries;
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) {
        return entries;
    }
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
        const std::wstring_view text(entry);
        // Names may begin with "=" (the per-drive folders, "=C:"): look for "=" after the first.
        const auto equals = text.find(L'=', 1);
        if (equals == std::wstring_view::npos) {
            continue;
        }
        entries.emplace_back(narrow(text.substr(0, equals)), narrow(text.substr(equals + 1)));
    }
    FreeEnvironmentStringsW(block);
    return entries;
}

// Starts `exe` without arguments in the current folder, inheriting no handles.
// Gives the failure, or an empty code.
[[maybe_unused]] std::error_code start_process(const fs::path& exe,
                                               const Environment& environment) {
    // Windows expects the block sorted by name, ordinally without regard to case: names are
    // compared upper-cased, so "_" sorts after the letters.
    std::vector<std::pair<std::wstring, std::wstring>> sorted;
    for (const auto& [name, value] : environment) {
        sorted.emplace_back(widen(name), widen(value));
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return CompareStringOrdinal(a.first.data(), static_cast<int>(a.first.size()),
                                    b.first.data(), static_cast<int>(b.first.size()),
                                    TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& [name, value] : sorted) {
        block += name + L"=" + value;
        block += L'\0';
    }
    block += L'\0';
    std::wstring command_line = L"\"" + exe.wstring() + L"\"";
    // No standard handles either: without these, the new process would get copies of this
    // one's standard handles even though it inherits nothing else. Detached from this
    // process's console, so that it outlives it.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = nullptr;
    startup.hStdError = nullptr;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS,
                        block.data(), nullptr, &startup, &process)) {
        return std::error_code(static_cast<int>(GetLastError()), std::system_category());
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return {};
}
#else
Environment current_environment() {
    Environment entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        entries.emplace_back(std::string(text.substr(0, equals)),
                             std::string(text.substr(equals + 1)));
    }
    return entries;
}

// Starts `exe` without arguments in the current folder, in a session of its own (so that it
// outlives this process and its terminal), with no descriptor but the standard three, default
// signal handling and no blocked signals. Gives the failure, or an empty code.
[[maybe_unused]] std::error_code start_process(const fs::path& exe,
                                               const Environment& environment) {
    std::vector<std::string> entries;
    entries.reserve(environment.size());
    for (const auto& [name, value] : environment) {
        entries.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& entry : entries) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string program = exe.string();
    char* argv[] = {program.data(), nullptr};

    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    pid_t child = 0;
    const int failed =
        posix_spawn(&child, program.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return failed ? std::error_code(failed, std::generic_category()) : std::error_code{};
}

// The new executable gets the permission bits of the one it replaces, and may always be run.
[[maybe_unused]] std::error_code copy_permissions(const fs::path& from, const fs::path& to) {
    struct stat info {};
    const mode_t bits = ::stat(from.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0755;
    if (::chmod(to.c_str(), bits | 0111) != 0) {
        return errno_code();
    }
    return {};
}
#endif

}  // namespace

// ---------------------------------------------------------------------------------------------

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

fs::path current_exe() {
    fs::path exe = file_io::executable_path();
    if (exe.empty()) {
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                "cannot find the running executable");
    }
    return exe;
}

void cleanup_old() {
#ifdef STRANDKEEP_PACKAGED
    fs::path old;
    try {
        old = current_exe();
        old += ".old";
    } catch (const std::exception& e) {
        log()->debug("Could not remove previous version file (will retry next run): {}", e.what());
        return;
    }
    std::error_code error;
    if (!fs::is_regular_file(old, error)) {
        return;
    }
    if (fs::remove(old, error)) {
        log()->info("Removed previous version file: {}", path_text::to_text(old));
    } else if (error) {
        log()->debug("Could not remove previous version file (will retry next run): {}",
                     system_text(error, old));
    }
#endif
}

std::optional<UpdateInfo> check(const std::string& url, const ClientOptions& options) {
    if (url.empty()) {
        return std::nullopt;
    }
    if (!is_https(url)) {
        throw UpdateError("The update URL must use https.");
    }
    std::string body;
    http_get(url, MANIFEST_TIMEOUT_SECONDS, options,
             [&](std::string_view chunk) { body.append(chunk); });

    nlohmann::json manifest;
    try {
        manifest = nlohmann::json::parse(body);
    } catch (const nlohmann::json::parse_error& e) {
        std::string message = e.what();
        // Drop the library's "[json.exception.parse_error.101] " tag: the rest is for people.
        if (const auto tag_end = message.find("] ");
            message.rfind("[json.exception.", 0) == 0 && tag_end != std::string::npos) {
            message.erase(0, tag_end + 2);
        }
        throw UpdateError("The manifest is not valid JSON: " + message);
    }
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

fs::path download(const UpdateInfo& info, const ClientOptions& options) {
    const PlatformBinary& binary =
        binary_for(info.platform.empty() ? platform_key() : info.platform);
    TempFile file = create_temp_file(binary.suffix);
    try {
        fetch_and_verify(info, binary, file, options);
    } catch (...) {
        if (file.fd >= 0) {
            close_file(file.fd);
        }
        std::error_code ignored;
        fs::remove(file.path, ignored);
        throw;
    }
    return file.path;
}

bool apply_and_restart(const fs::path& new_file) {
#ifndef STRANDKEEP_PACKAGED
    (void)new_file;
    throw UpdateError("Automatic replacement is not supported when running from source.");
#else
    const fs::path exe = current_exe();
    fs::path old = exe;
    old += ".old";
    std::error_code error;

    if (fs::exists(fs::symlink_status(old, error))) {
        if (!fs::remove(old, error) && error) {
            throw UpdateError("Could not remove the previous version file: " +
                              system_text(error, old));
        }
    }

    move_or_throw(exe, old, false);  // a failure here has changed nothing: it goes out as it is

    error = move_file(new_file, exe, true);
    std::string failure = error ? system_text(error, new_file, exe) : std::string();
#ifndef _WIN32
    if (!error) {
        error = copy_permissions(old, exe);
        failure = error ? system_text(error, exe) : std::string();
    }
#endif
    if (error) {
        move_or_throw(old, exe, true);
        throw UpdateError("Could not put the new version in place: " + failure);
    }

    Environment environment = _clean_child_env();
    std::erase_if(environment, [](const auto& entry) { return entry.first == SUCCESSOR_ENV; });
    environment.emplace_back(SUCCESSOR_ENV, "1");
    error = start_process(exe, environment);
    if (error) {
        move_or_throw(exe, new_file, false);
        move_or_throw(old, exe, true);
        throw UpdateError("Could not start the new version: " + system_text(error, exe));
    }

    log()->info("Update applied. Starting the new process and exiting.");
    return true;
#endif
}

Environment _clean_child_env() {
    // The packaged build is a plain executable, not a self-unpacking one: no unpacker sets
    // variables that would point a child at this process's unpack folder, so none are left out
    // here. The library paths are still restored when a launcher saved the user's own values.
    Environment environment = current_environment();
    for (const std::string name : {"LD_LIBRARY_PATH", "DYLD_LIBRARY_PATH"}) {
        const std::string saved_name = name + "_ORIG";
        const auto saved =
            std::find_if(environment.begin(), environment.end(),
                         [&](const auto& entry) { return entry.first == saved_name; });
        if (saved == environment.end()) {
            continue;
        }
        const std::string user_value = saved->second;
        environment.erase(saved);
        std::erase_if(environment, [&](const auto& entry) { return entry.first == name; });
        environment.emplace_back(name, user_value);
    }
    return environment;
}

}  // namespace strandkeep::updater
