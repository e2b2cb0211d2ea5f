// The one file-system layer: every call the program makes to the system about files, folders,
// links and volumes lives behind this header, with one implementation per system
// (file_io_posix.cpp, file_io_win.cpp) chosen by the build. A fix such as "never follow a link
// here" is made once, here.
//
// Error style of this layer: expected failures are returned as a `std::error_code` (the
// system's code: errno values in the generic category on POSIX, Win32 codes in the system
// category on Windows), either as the return value or through an `std::error_code&` argument
// as std::filesystem's non-throwing overloads do; `error_text` turns one into the system's own
// description. The few functions documented to throw raise std::filesystem::filesystem_error
// with that code and the path concerned.
//
// Paths: every function accepts ordinary absolute or relative paths; on Windows, absolute paths
// of LONG_PATH_THRESHOLD characters or more are given the "\\?\" prefix inside (`long_path`).
// Nothing here follows a link unless its name says so (`target_status`, `Folder::target`).
// Every handle opened here is close-on-exec / not inheritable.
// Thread-safety: no shared state; a `Folder` or `File` is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace strandkeep::file_io {

using Path = std::filesystem::path;

// ---------------------------------------------------------------------------------------------
// Paths

// Absolute paths at least this long get the long-path prefix on Windows.
inline constexpr std::size_t LONG_PATH_THRESHOLD = 240;

// The absolute path of the running executable, or an empty path when the system cannot say.
Path executable_path();

// The user's home folder: $HOME when set and not empty, else the user database's entry
// (%USERPROFILE% on Windows); an empty path when neither says.
Path home_folder();

// The absolute, normalised form of a path: "." and ".." resolved, repeated separators collapsed;
// relative paths are taken from the current folder. On Windows this is the system's own rule
// (GetFullPathNameW), which keeps network paths (\\server\share) and long-path prefixes intact;
// elsewhere std::filesystem's absolute and lexical normalisation. A trailing separator is kept.
Path full_path(const Path& path);

// The path to use for file operations: unchanged except on Windows, where absolute paths of
// LONG_PATH_THRESHOLD characters or more get the "\\?\" (or "\\?\UNC\") prefix.
Path long_path(const Path& path);
// The Windows rule of `long_path` on an absolute path's text; compiled everywhere so that it
// can be checked on every platform.
std::wstring long_path_text(const std::wstring& absolute);

// ---------------------------------------------------------------------------------------------
// Errors

// The error of the last failed system call of this thread (errno, or GetLastError on Windows).
std::error_code last_error();
// The system's description of an error ("No such file or directory").
std::string error_text(const std::error_code& error);
// Throws std::filesystem::filesystem_error(what, path, error).
[[noreturn]] void fail(const char* what, const Path& path, const std::error_code& error);

// ---------------------------------------------------------------------------------------------
// Information

// What an entry is. `link` is a symbolic link, or on Windows a junction (a mount-point reparse
// point); other reparse points (cloud placeholders among them) are what they hold. `special` is
// a pipe, socket or device: never opened by a backup, since reading a pipe would block.
enum class Kind : std::uint8_t { missing, folder, file, link, special, other };

struct Info {
    Kind kind = Kind::missing;
    std::int64_t size = 0;  // bytes; files only
    double mtime = 0.0;     // seconds since the epoch, with the file system's fraction
    bool operator==(const Info&) const = default;
};

// The entry itself, never following a link. A path that does not exist gives kind `missing`
// with `error` set (ENOENT / ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND).
Info status(const Path& path, std::error_code& error);
// The entry a link leads to (the entry itself when it is no link).
Info target_status(const Path& path, std::error_code& error);

// Shorthands that treat every failure as "no".
bool exists(const Path& path);          // anything there, a dangling link included
bool is_folder(const Path& path);       // a folder, or a link to one
bool is_real_folder(const Path& path);  // a folder that is no link or junction
bool is_link(const Path& path);         // a symbolic link or junction

// Free bytes of the volume holding `path` for anyone (not limited by a user's quota), or an error.
std::optional<std::int64_t> free_space(const Path& path, std::error_code& error);
// A number that tells volumes apart: the device number on POSIX, the volume serial number on
// Windows (of the volume root, "C:\" or "\\server\share\"). Nothing when it cannot be read.
std::optional<std::uint64_t> volume_serial(const Path& path);

// ---------------------------------------------------------------------------------------------
// Folders: reading an open folder

class Folder;
#ifndef _WIN32
namespace detail {
// The descriptor of an open folder (-1 when it is not open), for the *at calls of the POSIX
// files of this layer.
int folder_fd(const Folder& folder);
}  // namespace detail
#endif

// An open folder: lists its entries with their own kind, never following links, and opens and
// inspects entries relative to itself (openat and its kin on POSIX), so that a folder renamed
// or replaced by a link meanwhile cannot redirect what is done inside it.
class Folder {
public:
    struct Entry {
        std::string_view name;  // UTF-8; valid until the next `next`
        Kind kind = Kind::other;
        // The entry's own information, when the listing gave it for free (Windows, for all but
        // links; POSIX file systems that leave the kind to a stat); see `info`.
        bool has_info = false;
        Info info;
    };

    Folder() = default;
    // Opens `path` for listing. `follow_link`: whether `path` itself may be a link to a folder
    // (a walk's starting folder); below it, folders are opened with follow_link = false.
    explicit Folder(const Path& path, bool follow_link = false);
    // Opens the subfolder `name` of an open folder, never following a link.
    Folder(const Folder& parent, std::string_view name);
    // Opens the subfolder `name` of an open folder for writing inside it, creating it first
    // when absent and `create` is set (nothing there and `create` false gives
    // std::errc::no_such_file_or_directory). A link there, or on Windows a junction, is never
    // entered: it fails with std::errc::too_many_symbolic_link_levels on both systems, so that
    // callers have one test for "a link is in the way". On POSIX the folder is opened relative
    // to `parent` (openat with O_NOFOLLOW, mkdirat), so a parent renamed or replaced meanwhile
    // cannot redirect it. On Windows, which has no such calls, the level is checked on a handle
    // of its own that is then kept open without delete sharing while the Folder lives: the
    // folder can be neither renamed nor deleted, hence not swapped for a junction, meanwhile.
    static Folder open_or_create(const Folder& parent, std::string_view name, std::error_code& error,
                                 bool create = true);
    ~Folder();
    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    bool ok() const;
    const std::error_code& error() const { return error_; }
    const Path& path() const { return path_; }

    // The next entry but "." and ".."; false at the end (or on a read failure, then `error`).
    bool next(Entry& entry);
    // Size and time of the entry `name` itself (without following), or of what it leads to
    // (`target`). Kind `missing` with `error` set when it cannot be read.
    Info info(std::string_view name, std::error_code& error) const;
    Info target(std::string_view name, std::error_code& error) const;
    // Whether anything is at `name` (a dangling link included); a failure to look says yes, so
    // that the name is not taken.
    bool has(std::string_view name) const;
    // Whether `path` (following a link, as a destination root may be one) still leads to this
    // open folder: same device and inode on POSIX. On Windows, whose Folder works on its path,
    // whether `path` is still a folder.
    bool is_at(const Path& path) const;

private:
    Path path_;
    std::error_code error_;
    std::string name_;  // the current entry's name
#ifdef _WIN32
    void* handle_ = nullptr;  // FindFirstFileExW handle
    bool pending_ = false;    // the first entry is already in `data_`
    struct FindData;
    FindData* data_ = nullptr;
    void* pin_ = nullptr;  // open_or_create's handle on the folder itself, kept without delete sharing
#else
    void* dir_ = nullptr;  // DIR*
    friend int detail::folder_fd(const Folder& folder);
#endif
    friend class File;
    friend std::error_code remove_in(const Folder& folder, std::string_view name);
    friend std::error_code rename_in(const Folder& from, std::string_view from_name, const Folder& to,
                                     std::string_view to_name, bool replace);
};

// ---------------------------------------------------------------------------------------------
// Files

// How `File::open` opens an existing file for reading.
struct OpenOptions {
    bool follow_link = true;  // false: a link there fails the open (ELOOP / ERROR_CANT_ACCESS_FILE)
    // true: never wait on the open or a read of a pipe or device (O_NONBLOCK), and refuse any
    // entry that is not a regular file once open (EINVAL / ERROR_INVALID_PARAMETER).
    bool regular_only = false;
};

// An open file. Move-only; closed on destruction (a failure then is ignored: call `close`
// where it matters, since network file systems report write failures there).
class File {
public:
    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens an existing file for reading.
    static File open(const Path& path, std::error_code& error, OpenOptions options = {});
    // Opens the entry `name` of an open folder for reading.
    static File open_in(const Folder& folder, std::string_view name, std::error_code& error,
                        OpenOptions options = {});
    // Creates or truncates `path` for writing (permission bits 0666 less the umask on POSIX).
    static File create(const Path& path, std::error_code& error);
    // Creates `path` for writing only if nothing is there; never follows a link there. With
    // `replace_existing`, a file already there (a leftover) is deleted once and the creation
    // tried again; what cannot be deleted (a folder) fails with the deletion's error. POSIX
    // permission bits `mode`.
    static File create_exclusive(const Path& path, std::error_code& error, bool replace_existing = false,
                                 unsigned mode = 0600);
    // Creates the entry `name` of an open folder for writing, as `create_exclusive` does with
    // a path: only if nothing is there, never following a link there; with `replace_existing`
    // a file or link there is deleted once and the creation tried again.
    static File create_in(const Folder& folder, std::string_view name, std::error_code& error,
                          bool replace_existing = false, unsigned mode = 0600);
    // Creates a new file of a unique name "<prefix>XXXXXX<suffix>" in `folder` (mkstemp-like:
    // random characters, created exclusively, readable and writable by the user alone); `path`
    // receives its path.
    static File create_unique(const Path& folder, std::string_view prefix, Path& path, std::error_code& error,
                              std::string_view suffix = {});
    // Opens for appending, creating it when absent (mode 0644), shared so that others may read,
    // rename and delete the file while it is open.
    static File open_append(const Path& path, std::error_code& error);

    bool ok() const;
    // Reads up to `size` bytes; 0 at the end. Retries interrupted calls.
    std::size_t read(char* buffer, std::size_t size, std::error_code& error);
    // Writes all of `bytes` (looping over short writes).
    std::error_code write_all(std::string_view bytes);
    // Information about the open file (kind, size, modification time).
    Info info(std::error_code& error) const;
    // Forces the content to the device (fsync / FlushFileBuffers).
    std::error_code flush();
    std::error_code close();

#ifdef _WIN32
    void* native() const { return handle_; }
#else
    int native() const { return fd_; }
#endif

private:
#ifdef _WIN32
    explicit File(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;  // INVALID_HANDLE_VALUE is kept as nullptr
#else
    explicit File(int fd) : fd_(fd) {}
    int fd_ = -1;
#endif
};

// Reads the whole file, opened with `options` (by default following links). Fails with EFBIG /
// ERROR_FILE_TOO_LARGE when it holds more than `max_bytes`, so a hostile or broken file cannot
// exhaust memory; with `regular_only`, a pipe or device there fails at once instead of blocking.
std::optional<std::string> read_whole_file(const Path& path, std::size_t max_bytes, std::error_code& error,
                                           OpenOptions options = {});
// Whether `error` is read_whole_file's "more than max_bytes".
bool says_too_large(const std::error_code& error);
// Whether `error` is the refusal of an entry that is no regular file (`OpenOptions::regular_only`,
// `copy_with_metadata`).
bool says_not_regular(const std::error_code& error);

// Writes `bytes` as the whole content of `path` (created or truncated). Throws
// std::filesystem::filesystem_error (system text and path) on failure.
void write_whole_file(const Path& path, const std::string& bytes);

// ---------------------------------------------------------------------------------------------
// Changing the tree

// Creates one folder with the permission bits `mode` (less the umask; ignored on Windows). An
// entry already there gives std::errc::file_exists.
std::error_code create_folder(const Path& path, unsigned mode = 0777);
// Creates a folder and every missing folder above it, each with `mode` as create_folder does;
// folders already there keep theirs.
std::error_code create_folders(const Path& path, unsigned mode = 0777);
// Renames `from` to `to`; an existing file at `to` is replaced when `replace` (MoveFileExW with
// MOVEFILE_REPLACE_EXISTING on Windows), and the rename fails otherwise.
std::error_code rename(const Path& from, const Path& to, bool replace = true);
// Replaces `to` by `from` in one step. Throws std::filesystem::filesystem_error on failure.
void replace_file(const Path& from, const Path& to);
// Deletes a file or a link (never what it leads to). On Windows a read-only attribute, which
// copies keep from their source, is cleared first.
std::error_code remove_file(const Path& path);
// Deletes an empty folder. A link to a folder is not removed (ENOTDIR / ERROR_DIRECTORY).
std::error_code remove_folder(const Path& path);
// Deletes a folder and everything below it without following links (a link inside is deleted,
// not entered). `path` itself must be a real folder. Stops at the first failure: what was
// deleted stays deleted, and `failed_path` (when given) names the entry that could not be
// listed or deleted.
std::error_code remove_tree(const Path& path, Path* failed_path = nullptr);
// Deletes a file, a link or an empty folder, as std::filesystem::remove does; nothing there is
// no failure. On Windows a folder that cannot be removed reports the error of deleting it as a
// file, which is what std::filesystem::remove reports there.
std::error_code remove_if_present(const Path& path);
// The permission bits (read, write, execute for owner, group and others) of what `path` leads
// to. Nothing on Windows, which has no such bits, or when they cannot be read.
std::optional<unsigned> permission_bits(const Path& path);
// Sets those bits on what `path` leads to; nothing to do on Windows.
std::error_code set_permission_bits(const Path& path, unsigned bits);
// Creates a hard link `link` to the file `existing`.
std::error_code hard_link(const Path& existing, const Path& link);

// Asked by a copy between chunks of content: yes abandons the copy. Once it has said yes it must
// keep saying yes (a copy may ask again on its way out).
using CopyStop = std::function<bool()>;
// The most a copy writes between two questions to its CopyStop, so that a stop during a large
// file is heard within about this many bytes rather than at the file's end.
inline constexpr std::int64_t COPY_CHUNK_BYTES = std::int64_t{1} << 20;
// Whether `error` is a copy's "abandoned because its CopyStop said yes" (ECANCELED /
// ERROR_REQUEST_ABORTED).
bool says_interrupted(const std::error_code& error);

// Sizes seen by a copy: the source's size after the copy and the copy's size (on POSIX the bytes
// written into the file that the copy created exclusively, which no one else has written).
struct CopySizes {
    std::int64_t source = 0;
    std::int64_t copy = 0;
};
// Copies the regular file `from` (following a link to a file; a pipe or device there fails with
// EINVAL / ERROR_INVALID_PARAMETER at once, never waiting for a writer) to a new file `to`, created
// exclusively (a leftover there is replaced, a link there is not followed), with content,
// modification time and permission bits (POSIX, without set-id bits) or attributes (Windows).
// On Windows the copy is also forced to the device, since a user cannot flush a whole volume
// there (`flush_file_system`); elsewhere one flush of the file system ends a run instead.
// On failure `failed_path` names the side that failed; the caller removes `to`. When
// `should_stop` says yes between chunks, the copy ends unfinished with the `says_interrupted`
// error naming `to`.
std::optional<CopySizes> copy_with_metadata(const Path& from, const Path& to, std::error_code& error,
                                            Path& failed_path, const CopyStop& should_stop = {});

// The same copy, created as the entry `name` of the open folder `folder` (File::create_in with
// replace_existing), so that the copy lands in that very folder whatever became of its path.
// `failed_path` names the source or folder.path() / name.
std::optional<CopySizes> copy_into(const Path& from, const Folder& folder, std::string_view name,
                                   std::error_code& error, Path& failed_path, const CopyStop& should_stop = {});

// The same copy from the entry `from_name` of the open folder `from_folder` (following a link
// there to a file, as a source's links to files are backed up as their targets), so that a
// source read folder by folder is opened relative to its folder rather than through its whole
// path. `failed_path` names from_folder.path() / from_name or folder.path() / name.
// On POSIX the copy makes, per file: the source's open and fstat, the exclusive creation with
// the final permission bits (a chmod only where the umask would take bits away; the umask is
// read once per process, which never changes it), the content
// (copy_file_range), the times (futimens), one fstat of the source afterwards, two closes.
std::optional<CopySizes> copy_into(const Folder& from_folder, std::string_view from_name, const Folder& folder,
                                   std::string_view name, std::error_code& error, Path& failed_path,
                                   const CopyStop& should_stop = {});

// Entries of open folders, never following a link at `name` (POSIX: unlinkat and renameat
// relative to the open folders; Windows: on the folders' paths).
// Deletes the file or link `name`.
std::error_code remove_in(const Folder& folder, std::string_view name);
// Renames `from_name` in `from` to `to_name` in `to`. With `replace` an existing file there is
// replaced; without, the rename fails with std::errc::file_exists (refused in the rename itself
// where the system can: renameat2 with RENAME_NOREPLACE, MoveFileExW without replacing).
std::error_code rename_in(const Folder& from, std::string_view from_name, const Folder& to, std::string_view to_name,
                          bool replace = true);

// Forces a folder's entries (renames and creations inside it) to the device. Does nothing on
// Windows, where the file system orders these itself.
std::error_code flush_folder(const Path& path);
// Forces the content of the file at `path` to the device (fsync / FlushFileBuffers), for a file
// written by another step that is about to take an important name.
std::error_code flush_file(const Path& path);
// `rename` that is on the device when it returns, so that a crash or power cut right after it
// finds either the old or the new entry at `to`: MoveFileExW with MOVEFILE_WRITE_THROUGH on
// Windows; elsewhere the rename, then a flush of the folder of `to` (and of `from`'s, when
// another). A failed flush after the rename is reported; the rename itself stays done.
std::error_code rename_durably(const Path& from, const Path& to, bool replace);
// Forces everything written to the file system holding `path` to the device (syncfs; on
// Windows the volume's buffers, which needs rights a user may lack, and which some volumes
// cannot do: then nothing is done, and no error is returned).
std::error_code flush_file_system(const Path& path);

}  // namespace strandkeep::file_io
