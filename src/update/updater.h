// The update client: reads the update manifest, downloads and verifies the new executable
// (HTTPS only, same host as the manifest, a size limit, SHA-256, file type), swaps it in place of
// the running executable with two renames inside its folder and starts it. Every request
// verifies the server's certificate and host name and follows redirects to https addresses only.
// Thread-safety: no shared state. check, download and apply_and_restart run on the one update
// thread; cleanup_old runs on the GUI thread at start-up; the others from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace strandkeep::updater {

// Every expected failure of an update; its text is meant for the user.
class UpdateError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A failure of the HTTP client: no connection, a time-out, a refused address or certificate,
// or a final status of 400 or above. Not an UpdateError: the caller logs it as unexpected.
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

// What an update check gives.
struct UpdateInfo {
    std::string version;   // the manifest's version text, trimmed
    std::string url;       // the download address, trimmed
    std::string sha256;    // 64 lower-case hex digits
    std::string notes;     // the manifest's "notes", not trimmed; "" when missing
    std::string platform;  // the platform key that was used
};

// One GET: hands the body to `consume` piece by piece and fails as the HTTPS client does.
using Transfer = std::function<void(const std::string& url, long timeout_seconds,
                                    const std::function<void(std::string_view)>& consume)>;

// How the HTTPS client verifies servers. A release uses the defaults: the system's trusted
// certificate authorities. Tests name their own authority here.
struct ClientOptions {
    std::filesystem::path ca_file;  // PEM file of trusted authorities; empty: the system's
    // Takes the place of the HTTPS client, for tests on systems where no local HTTPS server can
    // be verified honestly (a Windows build under Wine). Empty: the HTTPS client. Every rule on
    // the addresses still applies before it is called.
    Transfer transfer;
};

inline constexpr std::uint64_t MAX_DOWNLOAD_BYTES = 314572800;  // 300 MiB
inline constexpr std::size_t DOWNLOAD_CHUNK_BYTES = 262144;
inline constexpr long MANIFEST_TIMEOUT_SECONDS = 15;
inline constexpr long DOWNLOAD_TIMEOUT_SECONDS = 60;
// Set in the environment of a version started by an update, so that its start-up waits for the
// old process to release the single-instance lock instead of reporting "already running".
inline constexpr const char* SUCCESSOR_ENV = "STRANDKEEP_UPDATE_SUCCESSOR";

// "windows", "linux", or the running system's own identifier.
std::string platform_key();

// Absolute path of the running executable.
std::filesystem::path current_exe();

// Packaged build only: deletes the previous version's "<exe>.old" if it is there; a failure is
// logged at debug level and the next start tries again.
void cleanup_old();

// Reads the manifest at `url`. Gives none for an empty url, a version that is not newer, or a
// manifest without a build for this platform.
// Throws UpdateError for the rules of the manifest, HttpError for the transfer, and another
// std::exception when the manifest's top level is not a JSON object.
std::optional<UpdateInfo> check(const std::string& url, const ClientOptions& options = {});

// Downloads `info.url` into a new temporary file readable by the user alone and verifies it.
// Gives the file's path. Throws UpdateError, HttpError or std::filesystem::filesystem_error;
// the temporary file is gone after any failure.
std::filesystem::path download(const UpdateInfo& info, const ClientOptions& options = {});

// Swaps the verified file in for the running executable (the running one is kept as
// "<exe>.old") and starts it. After true the caller must end the process at once.
// Throws UpdateError after putting everything back; the rename of the running executable
// (nothing done yet but the removal of an older ".old") and a failed roll-back rename throw
// std::filesystem::filesystem_error instead. A development run always refuses.
bool apply_and_restart(const std::filesystem::path& new_file);

// The environment for the new process: the current one without the variables a self-unpacking
// package sets for its children, with the user's own library paths restored from their
// "<NAME>_ORIG" copies.
using Environment = std::vector<std::pair<std::string, std::string>>;
Environment _clean_child_env();

}  // namespace strandkeep::updater
