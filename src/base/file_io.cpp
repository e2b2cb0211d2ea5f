// The parts of the file-system layer that are the same on every system: the long-path rule,
// error texts, and the calls built on the platform's own (file_io_posix.cpp, file_io_win.cpp).
#include "base/file_io.h"

#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace strandkeep::file_io {
namespace {

// `says_too_large` compares with `==`, which looks at the category as well as the number, so both
// sides must build the error here: system category on Windows, generic category elsewhere.
std::error_code too_large() {
#ifdef _WIN32
    return {ERROR_FILE_TOO_LARGE, std::system_category()};
#else
    return std::make_error_code(std::errc::file_too_large);
#endif
}

std::error_code not_regular() {
#ifdef _WIN32
    return {ERROR_INVALID_PARAMETER, std::system_category()};
#else
    return std::make_error_code(std::errc::invalid_argument);
#endif
}

std::error_code interrupted() {
#ifdef _WIN32
    return {ERROR_REQUEST_ABORTED, std::system_category()};
#else
    return std::make_error_code(std::errc::operation_canceled);
#endif
}

}  // namespace

std::wstring long_path_text(const std::wstring& absolute) {
    static const std::wstring PREFIX = L"\\\\?\\";
    // The prefix test has to come before the network-path test below, because a prefixed path also
    // starts with two backslashes and would be prefixed twice. A path of 239 characters is
    // returned as it is, one of 240 is not.
    if (absolute.rfind(PREFIX, 0) == 0 || absolute.size() < LONG_PATH_THRESHOLD) {
        return absolute;
    }
    if (absolute.rfind(L"\\\\", 0) == 0) {
        // The two leading backslashes are dropped: \\server\share\x becomes
        // \\?\UNC\server\share\x.
        return L"\\\\?\\UNC\\" + absolute.substr(2);
    }
    return PREFIX + absolute;
}

std::string error_text(const std::error_code& error) { return error.message(); }

void fail(const char* what, const Path& path, const std::error_code& error) {
    throw std::filesystem::filesystem_error(what, path, error);
}

bool says_too_large(const std::error_code& error) { return error == too_large(); }

// The code is a general "invalid argument", so the answer is meaningful only for errors from calls
// that refuse irregular entries this way.
bool says_not_regular(const std::error_code& error) { return error == not_regular(); }

bool says_interrupted(const std::error_code& error) { return error == interrupted(); }

std::optional<std::string> read_whole_file(const Path& path, std::size_t max_bytes, std::error_code& error,
                                           OpenOptions options) {
    File file = File::open(path, error, options);
    if (!file.ok()) {
        return std::nullopt;
    }
    std::string bytes;
    std::vector<char> buffer(65536);
    for (;;) {
        const std::size_t got = file.read(buffer.data(), buffer.size(), error);
        if (error) {
            return std::nullopt;
        }
        if (got == 0) {
            return bytes;
        }
        // `bytes` never grows past `max_bytes`, so the subtraction cannot wrap, whereas a sum
        // could. With a limit of 100000, a first read of 65536 fits and leaves 34464; a second of
        // 40000 fails. Exactly `max_bytes` is accepted.
        if (got > max_bytes - bytes.size()) {
            error = too_large();
            return std::nullopt;
        }
        bytes.append(buffer.data(), got);
    }
}

void write_whole_file(const Path& path, const std::string& bytes) {
    std::error_code error;
    File file = File::create(path, error);
    if (!file.ok()) {
        fail("cannot create file", path, error);
    }
    if (const std::error_code failed = file.write_all(bytes)) {
        fail("cannot write file", path, failed);
    }
    // Closed by hand because the destructor would swallow a write failure that is only reported at
    // close.
    if (const std::error_code failed = file.close()) {
        fail("cannot write file", path, failed);
    }
}

void replace_file(const Path& from, const Path& to) {
    if (const std::error_code error = file_io::rename(from, to, true)) {
        fail("cannot replace file", to, error);
    }
}

bool exists(const Path& path) {
    std::error_code error;
    // The qualifier is needed: the path argument also brings std::filesystem::status into an
    // unqualified call, which would be ambiguous.
    return file_io::status(path, error).kind != Kind::missing;
}

bool is_real_folder(const Path& path) {
    std::error_code error;
    return file_io::status(path, error).kind == Kind::folder;
}

bool is_link(const Path& path) {
    std::error_code error;
    return file_io::status(path, error).kind == Kind::link;
}

std::error_code create_folders(const Path& path, unsigned mode) {
    // Climb to the first level that exists, then create the missing ones from the top down.
    std::vector<Path> missing;
    Path level = path;
    // For "a/b/c" with only "a" present, `missing` becomes a/b/c, a/b and `level` stops at "a". A
    // relative path with nothing present ends with an empty `level`; a root is its own parent,
    // hence the break.
    while (!level.empty() && !file_io::exists(level)) {
        missing.push_back(level);
        Path parent = level.parent_path();
        if (parent == level) {
            break;
        }
        level = std::move(parent);
    }
    // What is there already must be a folder (or a link to one), as std::filesystem wants.
    if ((missing.empty() || (!level.empty() && level != missing.back())) && !file_io::is_folder(level)) {
        return std::make_error_code(std::errc::not_a_directory);
    }
    // The deepest level was pushed first, so walking backwards creates each parent before its
    // child. Folders made before a failure stay.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const std::error_code error = file_io::create_folder(*it, mode);
        // Someone else may have created it meanwhile; "a/b/" is "a/b" once more.
        if (error && !(error == std::errc::file_exists && file_io::is_folder(*it))) {
            return error;
        }
    }
    return {};
}

std::error_code remove_if_present(const Path& path) {
    std::error_code error;
    const Kind kind = file_io::status(path, error).kind;
    if (kind == Kind::missing) {
        // `missing` also covers entries that could not be looked at; only a true "not found"
        // counts as success.
        return error == std::errc::no_such_file_or_directory ? std::error_code() : error;
    }
    // `status` does not follow links, so a link to a folder is deleted here as a link.
    if (kind != Kind::folder) {
        return remove_file(path);
    }
    error = remove_folder(path);
#ifdef _WIN32
    if (error) {
        error = remove_file(path);
    }
#endif
    return error;
}

}  // namespace strandkeep::file_io
