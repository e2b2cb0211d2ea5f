#include "update/update_download.h"

#include <array>
#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <openssl/evp.h>

#include "base/path_text.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <openssl/rand.h>
#include <share.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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

std::error_code errno_code() {
    return std::error_code(errno, std::generic_category());
}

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

// Streams the body into the open temporary file, then checks its digest and its file type.
void fetch_and_verify(const UpdateInfo& info, const PlatformBinary& binary, TempFile& file,
                      const ClientOptions& options) {
    Sha256 sha;
    std::uint64_t total = 0;
    const long timeout_seconds = static_cast<long>(options.timeouts.download.count());
    update_http::get(info.url, timeout_seconds, options, [&](std::string_view chunk) {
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

}  // namespace

fs::path download(const UpdateInfo& info, const ClientOptions& options) {
    const PlatformBinary& binary =
        binary_for(info.platform.empty() ? update_check::platform_key() : info.platform);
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

}  // namespace strandkeep::update_download
