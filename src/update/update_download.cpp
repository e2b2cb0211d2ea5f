#include "update/update_download.h"

#include <array>
#include <cctype>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <openssl/evp.h>

#include "base/file_io.h"
#include "base/logging.h"
#include "base/path_text.h"
#include "update/update_swap.h"

namespace strandkeep::update_download {
namespace fs = std::filesystem;
using update_check::UpdateError;
using update_check::UpdateInfo;
using update_http::ClientOptions;

namespace {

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

auto log() {
    return logging::get("updater");
}

// The files `download` made in this process, until `discard_downloads` or a failure removes
// them. A swapped-in one is no longer at its path, and its removal finds nothing.
std::mutex downloads_mutex;
std::set<fs::path> downloads_made;

void remember_download(const fs::path& path) {
    std::lock_guard lock(downloads_mutex);
    downloads_made.insert(path);
}

void forget_download(const fs::path& path) {
    std::lock_guard lock(downloads_mutex);
    downloads_made.erase(path);
}

// Where the download goes when the caller names no folder: beside the executable it replaces.
fs::path executable_folder() {
#ifndef STRANDKEEP_PACKAGED
    throw UpdateError(update_swap::RUN_FROM_SOURCE_TEXT);
#else
    return update_swap::current_exe().parent_path();
#endif
}

// The download's file, open for writing until it is complete.
struct TempFile {
    fs::path path;
    file_io::File file;
};

// Creating the file is the test that the folder may be written: it comes before any request.
TempFile create_temp_file(const fs::path& folder, std::string_view suffix) {
    TempFile temp;
    std::error_code error;
    temp.file = file_io::File::create_unique(folder, DOWNLOAD_PREFIX, temp.path, error, suffix);
    if (!temp.file.ok()) {
        throw UpdateError("Cannot write the update next to the program in " + path_text::to_text(folder) + ": " +
                          file_io::error_text(error) +
                          ". Install the program in a folder your account may write to, or update it by hand.");
    }
    remember_download(temp.path);
    return temp;
}

// Whether `name` is one `create_temp_file` gives: the prefix, six letters or digits, and a
// platform's suffix.
bool is_download_name(std::string_view name) {
    constexpr std::size_t RANDOM_LENGTH = 6;
    if (!name.starts_with(DOWNLOAD_PREFIX)) {
        return false;
    }
    name.remove_prefix(DOWNLOAD_PREFIX.size());
    if (name.size() < RANDOM_LENGTH) {
        return false;
    }
    for (const char c : name.substr(0, RANDOM_LENGTH)) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    const std::string_view suffix = name.substr(RANDOM_LENGTH);
    for (const auto& entry : PLATFORM_BINARY) {
        if (suffix == entry.suffix) {
            return true;
        }
    }
    return false;
}

void write_all(TempFile& temp, std::string_view bytes) {
    if (const std::error_code error = temp.file.write_all(bytes)) {
        throw fs::filesystem_error("cannot write the download file", temp.path, error);
    }
}

void close_temp_file(TempFile& temp) {
    if (const std::error_code error = temp.file.close()) {
        throw fs::filesystem_error("cannot finish the download file", temp.path, error);
    }
}

// The first `count` bytes of a file (fewer when it is shorter).
std::string read_start(const fs::path& path, std::size_t count) {
    std::error_code error;
    file_io::File file = file_io::File::open(path, error);
    std::string bytes(count, '\0');
    std::size_t filled = 0;
    while (!error && filled < count) {
        const std::size_t got = file.read(bytes.data() + filled, count - filled, error);
        if (got == 0) {
            break;
        }
        filled += got;
    }
    if (error) {
        throw fs::filesystem_error("cannot read the download file", path, error);
    }
    bytes.resize(filled);
    return bytes;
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

// SHA-256 of everything `file` still has to give.
std::string sha256_of(file_io::File& file, const fs::path& path) {
    Sha256 sha;
    std::string buffer(update_http::DOWNLOAD_CHUNK_BYTES, '\0');
    std::error_code error;
    while (const std::size_t got = file.read(buffer.data(), buffer.size(), error)) {
        sha.update(std::string_view(buffer.data(), got));
    }
    if (error) {
        throw fs::filesystem_error("cannot read the file", path, error);
    }
    return sha.hex();
}

// Streams the body into the open temporary file, then checks its digest and its file type.
void fetch_and_verify(const UpdateInfo& info, const PlatformBinary& binary, TempFile& temp,
                      const ClientOptions& options) {
    Sha256 sha;
    std::uint64_t total = 0;
    update_http::RequestLimits limits;
    limits.timeout = options.timeouts.download;
    limits.min_bytes_per_second = options.timeouts.download_min_bytes_per_second;
    update_http::get(info.url, limits, options, [&](std::string_view chunk) {
        total += chunk.size();
        // Counted before the chunk is written: a body of exactly the limit is accepted.
        if (total > MAX_DOWNLOAD_BYTES) {
            throw UpdateError("The file is unexpectedly large. Aborting.");
        }
        write_all(temp, chunk);
        sha.update(chunk);
    });
    close_temp_file(temp);

    const std::string actual = sha.hex();
    if (actual != info.sha256) {
        throw UpdateError(
            "Checksum mismatch. The file may be corrupted or tampered with, so it will not be "
            "installed.\n  expected: " +
            info.sha256 + "\n  actual:   " + actual);
    }
    if (!binary.magic.empty() && read_start(temp.path, binary.magic.size()) != binary.magic) {
        throw UpdateError("The downloaded file is not " + std::string(binary.description) + ".");
    }
}

}  // namespace

fs::path download(const UpdateInfo& info, const ClientOptions& options, const fs::path& folder) {
    const PlatformBinary& binary =
        binary_for(info.platform.empty() ? update_check::platform_key() : info.platform);
    TempFile temp = create_temp_file(folder.empty() ? executable_folder() : folder, binary.suffix);
    try {
        fetch_and_verify(info, binary, temp, options);
    } catch (...) {
        temp.file = file_io::File();  // closed first: Windows deletes no open file
        file_io::remove_file(temp.path);
        forget_download(temp.path);
        throw;
    }
    return temp.path;
}

void discard_downloads() {
    std::set<fs::path> paths;
    {
        std::lock_guard lock(downloads_mutex);
        paths.swap(downloads_made);
    }
    for (const fs::path& path : paths) {
        const std::error_code error = file_io::remove_if_present(path);
        if (error) {
            log()->debug("Could not remove the update download (the next start tries again): {}: {}",
                         file_io::error_text(error), path_text::to_text(path));
        }
    }
}

void remove_leftover_downloads(const fs::path& folder) {
#ifndef STRANDKEEP_PACKAGED
    if (folder.empty()) {
        return;  // a development run never downloads beside itself
    }
#endif
    fs::path place = folder;
    try {
        if (place.empty()) {
            place = update_swap::current_exe().parent_path();
        }
    } catch (const std::exception& e) {
        log()->debug("Could not look for unfinished update downloads (will retry next run): {}", e.what());
        return;
    }
    file_io::Folder listing(place, true);  // the program's folder may be reached through a link
    std::vector<std::string> names;
    file_io::Folder::Entry entry;
    while (listing.next(entry)) {
        // Only the entry's own kind counts: a link named like a download is left alone.
        if (entry.kind == file_io::Kind::file && is_download_name(entry.name)) {
            names.emplace_back(entry.name);
        }
    }
    if (listing.error()) {
        log()->debug("Could not look for unfinished update downloads (will retry next run): {}: {}",
                     file_io::error_text(listing.error()), path_text::to_text(place));
    }
    for (const std::string& name : names) {
        const fs::path path = place / path_text::from_text(name);
        if (const std::error_code error = file_io::remove_in(listing, name)) {
            log()->debug("Could not remove an unfinished update download (will retry next run): {}: {}",
                         file_io::error_text(error), path_text::to_text(path));
        } else {
            log()->info("Removed an unfinished update download: {}", path_text::to_text(path));
        }
    }
}

std::string file_sha256(const fs::path& path) {
    std::error_code error;
    file_io::File file = file_io::File::open(path, error);
    if (!file.ok()) {
        throw fs::filesystem_error("cannot read the file", path, error);
    }
    return sha256_of(file, path);
}

}  // namespace strandkeep::update_download
