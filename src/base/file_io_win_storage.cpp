// The storage under the files on Windows: volume figures, copies with their metadata, and
// flushes to the device.
#include <cwctype>
#include <vector>

#include "base/file_io_win_internal.h"
#include "base/path_text.h"

namespace strandkeep::file_io {
namespace {

using detail::system_error;
using detail::wide;

// The root of the volume holding an absolute path: "C:\", "\\server\share\", or empty.
std::wstring volume_root(const std::wstring& path) {
    const auto is_sep = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    if (path.size() >= 2 && path[1] == L':' && iswalpha(path[0])) {
        return path.substr(0, 2) + L"\\";
    }
    // A network path: two backslashes, server, backslash, share.
    if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
        const std::size_t server_end = path.find_first_of(L"\\/", 2);
        if (server_end != std::wstring::npos && server_end > 2) {
            const std::size_t share_end = path.find_first_of(L"\\/", server_end + 1);
            const std::wstring share = path.substr(server_end + 1, share_end == std::wstring::npos
                                                                       ? std::wstring::npos
                                                                       : share_end - server_end - 1);
            if (!share.empty()) {
                return L"\\\\" + path.substr(2, server_end - 2) + L"\\" + share + L"\\";
            }
        }
    }
    // No drive part: take the third and fourth backslash-separated parts as server and share.
    std::vector<std::wstring> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find(L'\\', start);
        parts.push_back(path.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
        if (end == std::wstring::npos) {
            break;
        }
        start = end + 1;
    }
    if (parts.size() >= 4) {
        return L"\\\\" + parts[2] + L"\\" + parts[3] + L"\\";
    }
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Volumes

std::optional<std::int64_t> free_space(const Path& path, std::error_code& error) {
    ULARGE_INTEGER total_free{};
    // The third figure is the volume's free space, not limited by the user's quota.
    if (!GetDiskFreeSpaceExW(wide(path).c_str(), nullptr, nullptr, &total_free)) {
        error = last_error();
        return std::nullopt;
    }
    error.clear();
    return static_cast<std::int64_t>(total_free.QuadPart);
}

std::optional<std::uint64_t> volume_serial(const Path& path) {
    const std::wstring root = volume_root(full_path(path).wstring());
    if (root.empty()) {
        return std::nullopt;
    }
    DWORD serial = 0;
    if (!GetVolumeInformationW(root.c_str(), nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) {
        return std::nullopt;
    }
    return serial;
}

// ---------------------------------------------------------------------------------------------
// Copy with metadata

namespace {

// A user without administrator rights cannot flush a whole volume, so each copy is forced to the
// device before it is renamed into place. FlushFileBuffers needs write access, which the
// read-only attribute that CopyFileW carries over would refuse: it is lifted for the flush.
std::error_code flush_copy(const Path& path) {
    const std::wstring name = wide(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return last_error();
    }
    const bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (read_only && !SetFileAttributesW(name.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
        return last_error();
    }
    std::error_code error;
    const HANDLE handle = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = last_error();
    } else {
        if (!FlushFileBuffers(handle)) {
            error = last_error();
        }
        CloseHandle(handle);
    }
    if (read_only && !SetFileAttributesW(name.c_str(), attributes) && !error) {
        error = last_error();
    }
    return error;
}

// CopyFileExW reports after each chunk it wrote; a stop asked for meanwhile cancels the copy,
// which then fails with ERROR_REQUEST_ABORTED and deletes what it wrote.
DWORD CALLBACK ask_to_go_on(LARGE_INTEGER /*total*/, LARGE_INTEGER /*transferred*/, LARGE_INTEGER /*stream_size*/,
                            LARGE_INTEGER /*stream_transferred*/, DWORD /*stream*/, DWORD reason, HANDLE /*source*/,
                            HANDLE /*destination*/, LPVOID data) {
    const auto& should_stop = *static_cast<const CopyStop*>(data);
    if (reason == CALLBACK_CHUNK_FINISHED && should_stop && should_stop()) {
        return PROGRESS_CANCEL;
    }
    return PROGRESS_CONTINUE;
}

}  // namespace

// CopyFileExW carries the content, the attributes (read-only included) and the times.
std::optional<CopySizes> copy_with_metadata(const Path& from, const Path& to, std::error_code& error,
                                            Path& failed_path, const CopyStop& should_stop) {
    // A source that became a device or pipe since the scan is refused, not handed to CopyFileW.
    if (const Info source = target_status(from, error); error || source.kind != Kind::file) {
        if (!error) {
            error = system_error(ERROR_INVALID_PARAMETER);
        }
        failed_path = from;
        return std::nullopt;
    }
    remove_file(to);
    if (!CopyFileExW(wide(from).c_str(), wide(to).c_str(), should_stop ? ask_to_go_on : nullptr,
                     const_cast<CopyStop*>(&should_stop), nullptr, 0)) {
        error = last_error();
        failed_path = error == system_error(ERROR_REQUEST_ABORTED) ? to : from;
        return std::nullopt;
    }
    if ((error = flush_copy(to))) {
        failed_path = to;
        return std::nullopt;
    }
    const Info source = target_status(from, error);
    if (error) {
        failed_path = from;
        return std::nullopt;
    }
    const Info copy = target_status(to, error);
    if (error) {
        failed_path = to;
        return std::nullopt;
    }
    return CopySizes{source.size, copy.size};
}

std::optional<CopySizes> copy_into(const Path& from, const Folder& folder, std::string_view name,
                                   std::error_code& error, Path& failed_path, const CopyStop& should_stop) {
    return copy_with_metadata(from, folder.path() / path_text::from_text(name), error, failed_path, should_stop);
}

// Windows folders work on their paths (`Folder`): the source is its folder's path and the name.
std::optional<CopySizes> copy_into(const Folder& from_folder, std::string_view from_name, const Folder& folder,
                                   std::string_view name, std::error_code& error, Path& failed_path,
                                   const CopyStop& should_stop) {
    return copy_into(from_folder.path() / path_text::from_text(from_name), folder, name, error, failed_path,
                     should_stop);
}

// ---------------------------------------------------------------------------------------------
// Flushing

namespace {

// Flushing a volume needs administrator rights, and some volumes (virtual drives, Wine's) do
// not take the request: then nothing is done, and nothing failed.
std::error_code volume_flush_error(DWORD code) {
    return code == ERROR_ACCESS_DENIED || code == ERROR_INVALID_FUNCTION ? std::error_code() : system_error(code);
}

}  // namespace

std::error_code flush_folder(const Path& /*path*/) { return {}; }

std::error_code flush_file(const Path& path) {
    // FlushFileBuffers needs a handle with write access; the content is not changed.
    HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    const std::error_code error = FlushFileBuffers(file) ? std::error_code() : last_error();
    CloseHandle(file);
    return error;
}

std::error_code rename_durably(const Path& from, const Path& to, bool replace) {
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    return MoveFileExW(wide(from).c_str(), wide(to).c_str(), flags) ? std::error_code() : last_error();
}

std::error_code flush_file_system(const Path& path) {
    std::wstring full = full_path(path).wstring();
    if (full.rfind(L"\\\\?\\", 0) == 0 && full.size() >= 6 && full[5] == L':') {
        full.erase(0, 4);
    }
    if (full.size() < 2 || full[1] != L':' || !iswalpha(full[0])) {
        return {};  // a network share: its server decides when data reaches the disk
    }
    const std::wstring volume = L"\\\\.\\" + full.substr(0, 2);
    const HANDLE handle = CreateFileW(volume.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return volume_flush_error(GetLastError());
    }
    const std::error_code error = FlushFileBuffers(handle) ? std::error_code() : volume_flush_error(GetLastError());
    CloseHandle(handle);
    return error;
}

}  // namespace strandkeep::file_io
