#include "update/update_download.h"

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <openssl/evp.h>

#include "base/file_io.h"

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

// The download's file in the system's temporary folder, open for writing until it is complete.
struct TempFile {
    fs::path path;
    file_io::File file;
};

TempFile create_temp_file(std::string_view suffix) {
    TempFile temp;
    std::error_code error;
    temp.file = file_io::File::create_unique(fs::temp_directory_path(), "strandkeep_update_",
                                             temp.path, error, suffix);
    if (!temp.file.ok()) {
        throw fs::filesystem_error("cannot create the download file", temp.path, error);
    }
    return temp;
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

fs::path download(const UpdateInfo& info, const ClientOptions& options) {
    const PlatformBinary& binary =
        binary_for(info.platform.empty() ? update_check::platform_key() : info.platform);
    TempFile temp = create_temp_file(binary.suffix);
    try {
        fetch_and_verify(info, binary, temp, options);
    } catch (...) {
        temp.file = file_io::File();  // closed first: Windows deletes no open file
        file_io::remove_file(temp.path);
        throw;
    }
    return temp.path;
}

}  // namespace strandkeep::update_download
