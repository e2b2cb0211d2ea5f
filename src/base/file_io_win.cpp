// The file-system layer on Windows: wide-character Win32 calls on long-path forms, handles
// that are never inherited, symbolic links and junctions treated as links.
#define _CRT_RAND_S  // rand_s, for the names of unique files
#include <cstdlib>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <utility>
#include <vector>

#include "base/file_io_win_internal.h"
#include "base/path_text.h"

namespace strandkeep::file_io {
namespace {

using detail::system_error;
using detail::wide;

// File and Folder keep a null pointer for "no handle", while Win32 file calls use
// INVALID_HANDLE_VALUE. The value is translated here on the way out and by stored() on the way in,
// so the two conventions don't mix.
HANDLE handle_of(void* handle) { return handle == nullptr ? INVALID_HANDLE_VALUE : static_cast<HANDLE>(handle); }
void* stored(HANDLE handle) { return handle == INVALID_HANDLE_VALUE ? nullptr : handle; }

double filetime_seconds(const FILETIME& ft) {
    const std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return (static_cast<double>(ticks) - 116444736000000000.0) / 1e7;
}

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined. The
// low half is unsigned and so isn't sign-extended: high 1 and low 5 give 4294967301.
std::int64_t size_of(DWORD high, DWORD low) { return (static_cast<std::int64_t>(high) << 32) | low; }

// Symbolic links and junctions; other reparse points (cloud placeholders, deduplicated files)
// are what they hold.
bool is_link_tag(DWORD tag) { return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT; }

// Whether a reparse point at `path` is a link. One whose tag cannot be read counts as one:
// it is left alone rather than followed.
bool reparse_point_is_link(const std::wstring& path) {
    WIN32_FIND_DATAW data{};
    // The search describes the entry itself without following it, and needs no handle on the
    // entry.
    const HANDLE search = FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        return true;
    }
    FindClose(search);
    // dwReserved0 holds the reparse tag just when the entry has the reparse-point attribute, so
    // callers test that attribute before coming here.
    return is_link_tag(data.dwReserved0);
}

bool attributes_say_link(DWORD attributes, const std::wstring& path) {
    // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a failed query would
    // look like a reparse point. The second test spares ordinary entries the extra lookup of the
    // tag.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
           reparse_point_is_link(path);
}

Info info_of(const BY_HANDLE_FILE_INFORMATION& data) {
    Info info;
    info.kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? Kind::folder : Kind::file;
    info.size = info.kind == Kind::file ? size_of(data.nFileSizeHigh, data.nFileSizeLow) : 0;
    info.mtime = filetime_seconds(data.ftLastWriteTime);
    return info;
}

Info handle_info(HANDLE handle, std::error_code& error) {
    // Pipes, consoles and devices have no file information to ask for. They are reported as
    // special, without an error, before the disk query is tried.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        error.clear();
        return Info{Kind::special, 0, 0.0};
    }
    BY_HANDLE_FILE_INFORMATION data{};
    if (!GetFileInformationByHandle(handle, &data)) {
        error = last_error();
        return {};
    }
    error.clear();
    return info_of(data);
}

// Opens a folder's listing; `follow_link` false refuses a link or junction at `path`.
void* open_listing(const Path& path, bool follow_link, WIN32_FIND_DATAW& data, std::error_code& error) {
    // The system fills `data` with the first entry while opening the search, so the caller must
    // use that entry before asking for the next one. On success `error` is left as it was; the
    // caller has to have it clear beforehand.
    if (!follow_link) {
        const std::wstring w = wide(path);
        if (attributes_say_link(GetFileAttributesW(w.c_str()), w)) {
            error = system_error(ERROR_CANT_ACCESS_FILE);
            return nullptr;
        }
    }
    // The system lists what matches a pattern, hence the "*". FindExInfoBasic leaves out the short
    // 8.3 names, and the large fetch reads more entries per trip to the file system.
    const HANDLE handle = FindFirstFileExW(wide(path / "*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                           nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (handle == INVALID_HANDLE_VALUE) {
        error = last_error();
        return nullptr;
    }
    return handle;
}

// Deletes everything below `folder`, clearing read-only attributes (the whole tree goes).
std::error_code empty_folder(const Path& folder, Path& failed) {
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileExW(wide(folder / "*").c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        // `failed` names the entry that stopped the work. A folder that can't be listed names
        // itself; a nested call has already set it when its error comes back up.
        failed = folder;
        return last_error();
    }
    std::error_code error;
    do {
        // In a do-while loop `continue` jumps to the condition, so FindNextFileW still moves on.
        // Without this test "." would make the function recurse into the same folder.
        if (wcscmp(found.cFileName, L".") == 0 || wcscmp(found.cFileName, L"..") == 0) {
            continue;
        }
        const Path child = folder / found.cFileName;
        const std::wstring target = wide(child);
        const DWORD attributes = found.dwFileAttributes;
        // The result isn't looked at: if the attribute stays, the deletion below fails and reports
        // the reason.
        if (attributes & FILE_ATTRIBUTE_READONLY) {
            SetFileAttributesW(target.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
        }
        const bool is_folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
        const bool linked = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && is_link_tag(found.dwReserved0);
        // Recursion is for real folders. A link or junction to a folder takes the other branch,
        // where RemoveDirectoryW removes the link and leaves the contents of its target alone.
        if (is_folder && !linked) {
            if ((error = empty_folder(child, failed))) {
                break;
            }
            if (!RemoveDirectoryW(target.c_str())) {
                // The code is read before anything else runs, because a later system call,
                // FindClose included, may overwrite it.
                error = last_error();
                failed = child;
                break;
            }
        } else if (!(is_folder ? RemoveDirectoryW(target.c_str()) : DeleteFileW(target.c_str()))) {
            error = last_error();
            failed = child;
            break;
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);  // an open search keeps the folder from being removed
    return error;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Paths and errors

Path home_folder() {
    const wchar_t* profile = _wgetenv(L"USERPROFILE");
    // An unset variable and an empty one both give an empty path, so callers have one case to
    // test.
    return profile != nullptr && *profile != L'\0' ? Path(profile) : Path{};
}

Path executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    // A name that does not fit is cut off: try again with room for a long (\\?\) path.
    while (buffer.size() <= 32768) {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return {};
        }
        // When the name is cut off, the returned length equals the buffer size; a smaller value
        // therefore means the whole name is there. With the first buffer of 260, a result of 259
        // is complete and 260 leads to another round with 520.
        if (length < buffer.size()) {
            buffer.resize(length);
            return Path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
    return {};
}

Path full_path(const Path& path) {
    const std::wstring& text = path.native();
    // A long-path prefix turns off the system's parsing: such a path is taken as it stands.
    if (text.empty() || text.rfind(L"\\\\?\\", 0) == 0) {
        return path;
    }
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFullPathNameW(text.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
        if (length == 0) {
            // A path the system can't resolve comes back unchanged, so the error shows up in the
            // call that goes on to use it.
            return path;
        }
        // On success the length leaves out the final null; when the buffer is too small it
        // includes it. A 300-character result first returns 301, the buffer grows to 301, and the
        // next call returns 300, which passes this test. It is a loop because a relative path can
        // resolve to something longer if the current directory changes between calls.
        if (length < buffer.size()) {
            buffer.resize(length);
            return Path(buffer);
        }
        buffer.assign(length, L'\0');  // too small: `length` is the size it needs
    }
}

Path long_path(const Path& path) {
    // The system's own absolute form: the prefix turns off its parsing, so "." and ".." must be
    // resolved before it is added.
    return Path(long_path_text(full_path(path).wstring()));
}

// Call this directly after the system call that failed: the code is kept per thread, and another
// call in between may replace it.
std::error_code last_error() { return system_error(GetLastError()); }

// ---------------------------------------------------------------------------------------------
// Information

Info status(const Path& path, std::error_code& error) {
    const std::wstring w = wide(path);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    // This query doesn't follow links, so the time and attributes are those of the entry at
    // `path`. target_status() is the counterpart that looks through a link.
    if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data)) {
        error = last_error();
        return {};
    }
    error.clear();
    Info info;
    info.mtime = filetime_seconds(data.ftLastWriteTime);
    // The link test has to come before the folder test, because a link to a folder carries the
    // directory attribute too.
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && reparse_point_is_link(w)) {
        info.kind = Kind::link;
    } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        info.kind = Kind::folder;
    } else {
        info.kind = Kind::file;
        info.size = size_of(data.nFileSizeHigh, data.nFileSizeLow);
    }
    return info;
}

Info target_status(const Path& path, std::error_code& error) {
    // Leaving out FILE_FLAG_OPEN_REPARSE_POINT makes the system follow links, so a link whose
    // target is gone fails here. FILE_FLAG_BACKUP_SEMANTICS is needed to open a folder at all, and
    // asking for attributes alone lets the open succeed on a file that others hold without
    // sharing.
    const HANDLE handle = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = last_error();
        return {};
    }
    const Info info = handle_info(handle, error);
    CloseHandle(handle);
    return info;
}

bool is_folder(const Path& path) {
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    // The attributes are those of the entry itself, so a link or junction to a folder counts as a
    // folder, whether or not its target can be reached.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// ---------------------------------------------------------------------------------------------
// Folder

struct Folder::FindData {
    // The one buffer both search calls write to: each step of the listing overwrites the entry
    // before it.
    WIN32_FIND_DATAW data{};
};

Folder::Folder(const Path& path, bool follow_link) : path_(path), data_(new FindData) {
    handle_ = open_listing(path_, follow_link, data_->data, error_);
    // Opening the search has already read the first entry into `data_`. `pending_` tells next() to
    // hand that one out before it asks the system for more; otherwise the first entry would be
    // lost.
    pending_ = handle_ != nullptr;
}

// Opens a subfolder by its name below the parent's path and refuses a link there, so a walk down
// the tree doesn't leave it through a junction. A refusal or failure leaves `handle_` null and the
// reason in `error_`.
Folder::Folder(const Folder& parent, std::string_view name)
    : path_(parent.path_ / path_text::from_text(name)), data_(new FindData) {
    handle_ = open_listing(path_, false, data_->data, error_);
    pending_ = handle_ != nullptr;
}

Folder::~Folder() {
    // The two handles are of different kinds: a search must be closed with FindClose, and the pin,
    // an ordinary file handle, with CloseHandle. A folder that was moved from holds null in all
    // three pointers, so nothing is released twice.
    if (handle_ != nullptr) {
        FindClose(static_cast<HANDLE>(handle_));
    }
    if (pin_ != nullptr) {
        CloseHandle(static_cast<HANDLE>(pin_));
    }
    delete data_;
}

// The source is left with no search, no pin and no buffer. next() on it returns false at its first
// test, before it would reach the null `data_`.
Folder::Folder(Folder&& other) noexcept
    : path_(std::move(other.path_)),
      error_(other.error_),
      name_(std::move(other.name_)),
      handle_(std::exchange(other.handle_, nullptr)),
      pending_(std::exchange(other.pending_, false)),
      data_(std::exchange(other.data_, nullptr)),
      pin_(std::exchange(other.pin_, nullptr)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
    // Without this test a self-assignment would close the handles and free the buffer that are
    // about to be taken over.
    if (this != &other) {
        if (handle_ != nullptr) {
            FindClose(static_cast<HANDLE>(handle_));
        }
        if (pin_ != nullptr) {
            CloseHandle(static_cast<HANDLE>(pin_));
        }
        delete data_;
        path_ = std::move(other.path_);
        error_ = other.error_;
        name_ = std::move(other.name_);
        handle_ = std::exchange(other.handle_, nullptr);
        pending_ = std::exchange(other.pending_, false);
        data_ = std::exchange(other.data_, nullptr);
        pin_ = std::exchange(other.pin_, nullptr);
    }
    return *this;
}

namespace {

bool is_not_found(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// Opens the entry at `path` itself, a link or junction included, for its attributes. Shared
// for reading and writing but not for deletion: while the handle is open the entry can be
// neither renamed nor deleted, so what was checked on it stays what lies at `path`.
HANDLE open_pinned(const std::wstring& path) {
    return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Why the entry open as `pinned` is no folder to write in: a link or junction (the generic
// ELOOP, as on POSIX), or no folder at all.
std::error_code folder_refusal(HANDLE pinned) {
    // The question goes to the open handle and not to the path, so the answer is about the very
    // entry that is pinned.
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(pinned, FileAttributeTagInfo, &tag, sizeof tag)) {
        return last_error();
    }
    // Links are tested first because a junction also has the directory attribute and would pass
    // the test below.
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && is_link_tag(tag.ReparseTag)) {
        return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    }
    if (!(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return system_error(ERROR_DIRECTORY);
    }
    return {};
}

}  // namespace

// Opens what is there first and creates the folder when nothing is found, then pins the result,
// checks it and lists it, in that order. Creating alone wouldn't tell whether an existing entry is
// a folder, a file or a link, so the check covers new and old entries alike. The parent must
// exist: one level is created.
Folder Folder::open_or_create(const Folder& parent, std::string_view name, std::error_code& error, bool create) {
    Folder folder;
    folder.path_ = parent.path_ / path_text::from_text(name);
    folder.data_ = new FindData;
    const std::wstring w = wide(folder.path_);
    HANDLE pinned = open_pinned(w);
    if (pinned == INVALID_HANDLE_VALUE && is_not_found(GetLastError()) && create) {
        // ERROR_ALREADY_EXISTS: made meanwhile; the check below says what it is.
        if (CreateDirectoryW(w.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) {
            pinned = open_pinned(w);
        }
    }
    if (pinned == INVALID_HANDLE_VALUE) {
        // This is the code of whichever call failed last. If the parent is missing, both the open
        // and CreateDirectoryW fail as not found, and the caller gets the generic
        // no_such_file_or_directory.
        const DWORD code = GetLastError();
        error = is_not_found(code) ? std::make_error_code(std::errc::no_such_file_or_directory) : system_error(code);
    } else if ((error = folder_refusal(pinned))) {
        CloseHandle(pinned);
    } else {
        // The folder owns the pin from here on, so the destructor releases it even if the listing
        // below can't be opened. It is held as long as the object lives, which keeps the path
        // valid for later calls that build on it.
        folder.pin_ = pinned;
        // The pinned entry is a real folder and stays one: the listing may open it by path.
        folder.handle_ = open_listing(folder.path_, true, folder.data_->data, error);
        folder.pending_ = folder.handle_ != nullptr;
    }
    // folder_refusal() returned an empty error and open_listing() writes one just on failure, so
    // this is clear when the listing opened.
    folder.error_ = error;
    return folder;
}

bool Folder::ok() const { return handle_ != nullptr; }

bool Folder::next(Entry& entry) {
    if (handle_ == nullptr) {
        return false;
    }
    WIN32_FIND_DATAW& data = data_->data;
    // `pending_` is tested first: while it is set, FindNextFileW isn't called and the entry read
    // at opening is used.
    while (pending_ || FindNextFileW(static_cast<HANDLE>(handle_), &data)) {
        // Cleared before the skip below. Otherwise a first entry of "." would be looked at again
        // and again without moving on.
        pending_ = false;
        if (wcscmp(data.cFileName, L".") == 0 || wcscmp(data.cFileName, L"..") == 0) {
            continue;
        }
        name_ = path_text::to_text(Path(data.cFileName));
        entry = Entry{};
        entry.name = name_;
        const DWORD attributes = data.dwFileAttributes;
        // The listing describes the link and not what it leads to, so a link is returned without
        // `info`. Callers that want details ask info() for the link or target() for what lies
        // behind it.
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && is_link_tag(data.dwReserved0)) {
            entry.kind = Kind::link;
            return true;
        }
        entry.kind = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? Kind::folder : Kind::file;
        entry.has_info = true;
        entry.info = {entry.kind, entry.kind == Kind::file ? size_of(data.nFileSizeHigh, data.nFileSizeLow) : 0,
                      filetime_seconds(data.ftLastWriteTime)};
        return true;
    }
    // The loop ends when FindNextFileW fails, and running out of entries is one such failure. Any
    // other code means the listing was cut short, so after a false result `error_` tells a
    // complete listing from a broken one.
    if (const DWORD code = GetLastError(); code != ERROR_NO_MORE_FILES) {
        error_ = system_error(code);
    }
    return false;
}

Info Folder::info(std::string_view name, std::error_code& error) const {
    return file_io::status(path_ / path_text::from_text(name), error);
}

Info Folder::target(std::string_view name, std::error_code& error) const {
    return file_io::target_status(path_ / path_text::from_text(name), error);
}

bool Folder::has(std::string_view name) const {
    std::error_code error;
    const Info found = info(name, error);
    // Only "not found" counts as absent. An entry that can't be queried, for example because
    // access is denied, is reported as present, so a caller doesn't take its name for free.
    return found.kind != Kind::missing || !is_not_found(static_cast<DWORD>(error.value()));
}

bool Folder::is_at(const Path& path) const { return ok() && is_folder(path); }

// ---------------------------------------------------------------------------------------------
// File

File::~File() {
    if (handle_ != nullptr) {
        CloseHandle(static_cast<HANDLE>(handle_));
    }
}

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) {
            CloseHandle(static_cast<HANDLE>(handle_));
        }
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

bool File::ok() const { return handle_ != nullptr; }

namespace {

// Why an open handle may not be used as `options` ask, or nothing.
std::error_code refusal(HANDLE handle, const OpenOptions& options) {
    // A file opened without following links was opened with FILE_FLAG_OPEN_REPARSE_POINT, so the
    // handle is on the link itself and its tag can be read here.
    if (!options.follow_link) {
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
            (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && is_link_tag(tag.ReparseTag)) {
            return system_error(ERROR_CANT_ACCESS_FILE);
        }
    }
    // Pipes and devices come back from handle_info() as special and are turned away here before a
    // read on them could block.
    if (options.regular_only) {
        std::error_code error;
        const Info info = handle_info(handle, error);
        if (error) {
            return error;
        }
        if (info.kind != Kind::file) {
            return system_error(ERROR_INVALID_PARAMETER);
        }
    }
    return {};
}

HANDLE create_for_writing(const Path& path, DWORD disposition) {
    // No sharing while it is written; a null SECURITY_ATTRIBUTES makes the handle non-inheritable.
    return CreateFileW(wide(path).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

File File::open(const Path& path, std::error_code& error, OpenOptions options) {
    // With the flag a link opens as itself, so that refusal() can recognise it; without it the
    // system would follow the link silently.
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | (options.follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    const HANDLE handle = CreateFileW(wide(path).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = last_error();
        return File();
    }
    // The checks run on the open handle, so they hold for the file that will be read even if the
    // path is changed meanwhile. On success this also clears `error`.
    if ((error = refusal(handle, options))) {
        CloseHandle(handle);
        return File();
    }
    return File(handle);
}

File File::open_in(const Folder& folder, std::string_view name, std::error_code& error, OpenOptions options) {
    return open(folder.path_ / path_text::from_text(name), error, options);
}

File File::create(const Path& path, std::error_code& error) {
    // CREATE_ALWAYS empties an existing file, and follows a link to do so. create_exclusive() is
    // the variant that insists on a new entry.
    const HANDLE handle = create_for_writing(path, CREATE_ALWAYS);
    error = handle == INVALID_HANDLE_VALUE ? last_error() : std::error_code();
    return File(stored(handle));
}

// Makes at most two attempts. If the name is taken and may be replaced, the first round removes
// the entry and the second creates the file; if someone takes the name again in between, the
// second failure is returned. CREATE_NEW makes the test and the creation one step, so two callers
// can't both succeed.
File File::create_exclusive(const Path& path, std::error_code& error, bool replace_existing, unsigned /*mode*/) {
    for (int attempt = 0;; ++attempt) {
        const HANDLE handle = create_for_writing(path, CREATE_NEW);
        if (handle != INVALID_HANDLE_VALUE) {
            error.clear();
            return File(handle);
        }
        error = last_error();
        if ((error.value() != ERROR_FILE_EXISTS && error.value() != ERROR_ALREADY_EXISTS) || !replace_existing ||
            attempt > 0) {
            return File();
        }
        // A leftover, or a link there: the link goes, not its target. What cannot be removed
        // (a folder) is the reason the creation failed.
        const std::error_code removed = remove_file(path);
        // Not found means the entry disappeared between the two calls, which is what was wanted,
        // so the creation is tried again.
        if (removed && removed.value() != ERROR_FILE_NOT_FOUND) {
            error = removed;
            return File();
        }
    }
}

File File::create_in(const Folder& folder, std::string_view name, std::error_code& error, bool replace_existing,
                     unsigned mode) {
    return create_exclusive(folder.path_ / path_text::from_text(name), error, replace_existing, mode);
}

File File::create_unique(const Path& folder, std::string_view prefix, Path& path, std::error_code& error,
                         std::string_view suffix) {
    static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // A taken name leads to a new random one; any other failure, such as a missing folder, would
    // repeat and ends the search at once. `path` holds the last name tried, also when the function
    // fails.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name(prefix);
        for (int i = 0; i < 6; ++i) {
            unsigned int random = 0;
            if (rand_s(&random) != 0) {
                error = std::make_error_code(std::errc::resource_unavailable_try_again);
                return File();
            }
            // The array's size counts the final null, so 63 - 1 leaves 62 letters and digits. A
            // random value of 125 gives 125 % 62 = 1, the letter "b". Six places make about 56.8
            // billion names.
            name += LETTERS[random % (sizeof LETTERS - 1)];
        }
        name += suffix;
        path = folder / path_text::from_text(name);
        const HANDLE handle = create_for_writing(path, CREATE_NEW);
        if (handle != INVALID_HANDLE_VALUE) {
            error.clear();
            return File(handle);
        }
        error = last_error();
        if (error.value() != ERROR_FILE_EXISTS && error.value() != ERROR_ALREADY_EXISTS) {
            return File();
        }
    }
    // All the names were taken; `error` still holds the "exists" code of the last attempt.
    return File();
}

File File::open_append(const Path& path, std::error_code& error) {
    // FILE_APPEND_DATA without FILE_WRITE_DATA gives append semantics (FILE_READ_ATTRIBUTES is
    // for the size). Others may read the file, and rename or delete it while it is open.
    const DWORD access = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    // OPEN_ALWAYS creates a missing file and keeps the contents of an existing one.
    const HANDLE handle = CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    error = handle == INVALID_HANDLE_VALUE ? last_error() : std::error_code();
    return File(stored(handle));
}

std::size_t File::read(char* buffer, std::size_t size, std::error_code& error) {
    DWORD got = 0;
    // ReadFile takes a 32-bit count. Without the cap a size of 4 GiB would be cut to 0 and the
    // result would look like the end of the file. A call may thus return less than was asked for,
    // and callers loop until it returns 0 with no error.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!ReadFile(handle_of(handle_), buffer, chunk, &got, nullptr)) {
        error = last_error();
        return 0;
    }
    error.clear();
    return got;
}

std::error_code File::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        // Capped for the same reason as in read(): 3 GiB go out in three rounds. If a later round
        // fails, the earlier ones are already in the file.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!WriteFile(handle_of(handle_), bytes.data(), chunk, &written, nullptr)) {
            return last_error();
        }
        // A write that succeeds without taking any bytes would keep this loop running forever.
        if (written == 0) {
            return std::make_error_code(std::errc::io_error);
        }
        bytes.remove_prefix(written);
    }
    return {};
}

Info File::info(std::error_code& error) const { return handle_info(handle_of(handle_), error); }

std::error_code File::flush() { return FlushFileBuffers(handle_of(handle_)) ? std::error_code() : last_error(); }

std::error_code File::close() {
    if (handle_ == nullptr) {
        return system_error(ERROR_INVALID_HANDLE);
    }
    // The handle is given up before it is closed, so the destructor won't close it again even when
    // CloseHandle reports an error. A second close() ends at the test above.
    return CloseHandle(static_cast<HANDLE>(std::exchange(handle_, nullptr))) ? std::error_code() : last_error();
}

// ---------------------------------------------------------------------------------------------
// Changing the tree

std::error_code create_folder(const Path& path, unsigned /*mode*/) {
    if (CreateDirectoryW(wide(path).c_str(), nullptr)) {
        return {};
    }
    const DWORD error = GetLastError();
    // Turned into the generic code, which callers can compare on any platform. It says that the
    // name is taken, by a file just as well as by a folder.
    if (error == ERROR_ALREADY_EXISTS) {
        return std::make_error_code(std::errc::file_exists);
    }
    return system_error(error);
}

std::error_code rename(const Path& from, const Path& to, bool replace) {
    // Copying isn't allowed by the flags, so a file can't be moved to another volume: the call
    // fails instead of turning into a slow copy that could stop halfway.
    if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0)) {
        return {};
    }
    return last_error();
}

std::error_code remove_in(const Folder& folder, std::string_view name) {
    return remove_file(folder.path() / path_text::from_text(name));
}

std::error_code rename_in(const Folder& from, std::string_view from_name, const Folder& to, std::string_view to_name,
                          bool replace) {
    const std::error_code error =
        rename(from.path() / path_text::from_text(from_name), to.path() / path_text::from_text(to_name), replace);
    // The system has two codes for a taken name; both become the one generic error here, while
    // rename() passes them on as they are.
    if (error.value() == ERROR_ALREADY_EXISTS || error.value() == ERROR_FILE_EXISTS) {
        return std::make_error_code(std::errc::file_exists);
    }
    return error;
}

std::error_code remove_file(const Path& path) {
    const std::wstring w = wide(path);
    // Copies keep their source's read-only attribute, which would stop the deletion.
    const DWORD attributes = GetFileAttributesW(w.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
        SetFileAttributesW(w.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    // A link to a folder is a folder entry to the system: it goes with RemoveDirectoryW.
    const bool folder_link = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                             attributes_say_link(attributes, w);
    // A real folder goes to DeleteFileW, which refuses folders, so it is kept and an error is
    // returned. create_exclusive() relies on this when a folder holds the name it wants.
    if (folder_link ? RemoveDirectoryW(w.c_str()) : DeleteFileW(w.c_str())) {
        return {};
    }
    return last_error();
}

std::error_code remove_folder(const Path& path) {
    const std::wstring w = wide(path);
    // RemoveDirectoryW would remove a link to a folder itself.
    if (attributes_say_link(GetFileAttributesW(w.c_str()), w)) {
        return system_error(ERROR_DIRECTORY);
    }
    // The system refuses a folder that still has entries; remove_tree() is the call for those.
    return RemoveDirectoryW(w.c_str()) ? std::error_code() : last_error();
}

std::error_code remove_tree(const Path& path, Path* failed_path) {
    // Starts as the root, so the early failures below name it; empty_folder() replaces it with the
    // entry it stopped at.
    Path failed = path;
    std::error_code error;
    const std::wstring w = wide(path);
    const DWORD attributes = GetFileAttributesW(w.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        error = last_error();
    } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || attributes_say_link(attributes, w)) {
        error = system_error(ERROR_DIRECTORY);
    } else if (!(error = empty_folder(path, failed))) {
        // empty_folder() clears the attribute on what lies below, not on the folder it is given,
        // so the root's own has to be cleared here.
        if (attributes & FILE_ATTRIBUTE_READONLY) {
            SetFileAttributesW(w.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
        }
        if (!RemoveDirectoryW(w.c_str())) {
            error = last_error();
            failed = path;
        }
    }
    // The caller's path is written on failure alone and keeps its old value when the tree is gone.
    if (error && failed_path != nullptr) {
        *failed_path = failed;
    }
    return error;
}

// No value tells the caller that there are no such bits to copy here; the setter below accordingly
// succeeds without changing anything.
std::optional<unsigned> permission_bits(const Path& /*path*/) { return std::nullopt; }

std::error_code set_permission_bits(const Path& /*path*/, unsigned /*bits*/) { return {}; }

std::error_code hard_link(const Path& existing, const Path& link) {
    // CreateHardLinkW takes the new name first and the existing file second, the reverse of this
    // function's order.
    return CreateHardLinkW(wide(link).c_str(), wide(existing).c_str(), nullptr) ? std::error_code() : last_error();
}

}  // namespace strandkeep::file_io
