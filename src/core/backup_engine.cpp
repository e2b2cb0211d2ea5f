#include "core/backup_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <spdlog/fmt/fmt.h>
#include <utf8proc.h>

#include "base/file_io.h"
#include "base/logging.h"
#include "base/path_text.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace strandkeep {

Stats& Stats::finish() {
    seconds = clock::now() - started_at;
    return *this;
}

std::string Stats::summary() const {
    return fmt::format(
        "Backup finished: {} files scanned / {} copied - new {}, updated {}, archived {}, unchanged {}, "
        "failed {} - {}",
        scanned, destination::human_bytes(static_cast<double>(bytes_copied)), new_, updated, archived,
        unchanged, failed, backup_engine::_duration(seconds));
}

namespace backup_engine {
namespace {

#ifdef _WIN32
constexpr char SEP = '\\';
#else
constexpr char SEP = '/';
#endif

std::shared_ptr<spdlog::logger> logger() {
    static const auto log = logging::get("backup_engine");
    return log;
}

std::string text_of(const fs::path& path) { return path_text::to_text(path); }

// The failure entry of a pipe, socket or device in a source: counted, never opened.
const std::string NOT_A_REGULAR_FILE = "not a regular file (a pipe, socket or device); it is not backed up";

std::string join_text(const std::string& folder, std::string_view name) {
    std::string out;
    out.reserve(folder.size() + 1 + name.size());
    out += folder;
    if (!out.empty() && out.back() != SEP) {
        out += SEP;
    }
    out += name;
    return out;
}

bool ends_with_temp_suffix(std::string_view name) {
    return name.size() >= TEMP_SUFFIX.size() && name.substr(name.size() - TEMP_SUFFIX.size()) == TEMP_SUFFIX;
}

IoError error_about(std::error_code code, const fs::path& path) {
    return IoError(code, code.message() + ": " + text_of(path));
}

// ---------------------------------------------------------------------------------------------
// Lower-cased code points, for the exclusion patterns.

// Appends the lower-cased code points of UTF-8 text. Bytes that are not valid UTF-8 become
// lone surrogates (U+DC80..U+DCFF), which no valid text contains, so they match only
// themselves.
void append_lower(std::u32string& out, std::string_view text) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    utf8proc_ssize_t at = 0;
    while (at < size) {
        const unsigned char byte = bytes[at];
        if (byte < 0x80) {
            out += static_cast<char32_t>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte);
            ++at;
            continue;
        }
        utf8proc_int32_t code = 0;
        const utf8proc_ssize_t used = utf8proc_iterate(bytes + at, size - at, &code);
        if (used <= 0) {
            out += static_cast<char32_t>(0xDC00 + byte);
            ++at;
            continue;
        }
        out += static_cast<char32_t>(utf8proc_tolower(code));
        at += used;
    }
}

// Separators as the matcher sees them: on Windows "/" and "\" are one character ("\"); on
// other systems the relative path's backslashes are already "/" and a "\" stays itself.
void unify_separators_for_platform(std::u32string& text) {
#ifdef _WIN32
    std::replace(text.begin(), text.end(), U'/', U'\\');
#else
    (void)text;
#endif
}

struct CharSet {
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;

    bool matches(char32_t c) const {
        bool member = false;
        for (const auto& [low, high] : ranges) {
            if (c >= low && c <= high) {
                member = true;
                break;
            }
        }
        return member != negated;
    }
};

struct Token {
    enum Kind : std::uint8_t { LITERAL, ANY, STAR, SET } kind;
    char32_t ch = 0;
    std::uint32_t set = 0;
};

// One shell wildcard pattern, lower-cased and compiled.
class Pattern {
public:
    explicit Pattern(std::string_view text) {
        std::u32string p;
        append_lower(p, text);
        unify_separators_for_platform(p);
        compile(p);
    }

    bool matches(std::u32string_view text) const {
        switch (shape_) {
            case Shape::EXACT:
                return text == literal_;
            case Shape::SUFFIX:
                return text.size() >= literal_.size() &&
                       text.substr(text.size() - literal_.size()) == std::u32string_view(literal_);
            case Shape::PREFIX:
                return text.substr(0, literal_.size()) == std::u32string_view(literal_);
            case Shape::GENERAL:
                break;
        }
        return match_general(text);
    }

private:
    enum class Shape { EXACT, SUFFIX, PREFIX, GENERAL };

    void compile(const std::u32string& p) {
        const std::size_t n = p.size();
        for (std::size_t i = 0; i < n; ++i) {
            const char32_t c = p[i];
            if (c == U'*') {
                if (tokens_.empty() || tokens_.back().kind != Token::STAR) {
                    tokens_.push_back({Token::STAR});
                }
            } else if (c == U'?') {
                tokens_.push_back({Token::ANY});
            } else if (c == U'[') {
                std::size_t close = i + 1;
                if (close < n && p[close] == U'!') {
                    ++close;
                }
                if (close < n && p[close] == U']') {
                    ++close;
                }
                while (close < n && p[close] != U']') {
                    ++close;
                }
                if (close >= n) {  // no closing bracket: an ordinary character
                    tokens_.push_back({Token::LITERAL, c});
                    continue;
                }
                CharSet set;
                std::size_t at = i + 1;
                if (p[at] == U'!') {
                    set.negated = true;
                    ++at;
                }
                while (at < close) {
                    if (at + 2 < close && p[at + 1] == U'-') {
                        if (p[at] <= p[at + 2]) {  // a reversed range is dropped
                            set.ranges.emplace_back(p[at], p[at + 2]);
                        }
                        at += 3;
                    } else {
                        set.ranges.emplace_back(p[at], p[at]);
                        ++at;
                    }
                }
                tokens_.push_back({Token::SET, 0, static_cast<std::uint32_t>(sets_.size())});
                sets_.push_back(std::move(set));
                i = close;
            } else {
                tokens_.push_back({Token::LITERAL, c});
            }
        }
        classify();
    }

    // Most patterns are a plain name, "*.ext" or "prefix*": those skip the general matcher.
    void classify() {
        const auto literal_run = [&](std::size_t from, std::size_t to) {
            for (std::size_t i = from; i < to; ++i) {
                if (tokens_[i].kind != Token::LITERAL) {
                    return false;
                }
            }
            for (std::size_t i = from; i < to; ++i) {
                literal_ += tokens_[i].ch;
            }
            return true;
        };
        const std::size_t n = tokens_.size();
        if (literal_run(0, n)) {
            shape_ = Shape::EXACT;
        } else if (n >= 1 && tokens_[0].kind == Token::STAR && literal_run(1, n)) {
            shape_ = Shape::SUFFIX;
        } else if (n >= 1 && tokens_[n - 1].kind == Token::STAR && literal_run(0, n - 1)) {
            shape_ = Shape::PREFIX;
        } else {
            literal_.clear();
            shape_ = Shape::GENERAL;
        }
    }

    bool single(const Token& token, char32_t c) const {
        switch (token.kind) {
            case Token::LITERAL:
                return token.ch == c;
            case Token::ANY:
                return true;
            case Token::SET:
                return sets_[token.set].matches(c);
            case Token::STAR:
                break;
        }
        return false;
    }

    // Greedy match with a return to the last star: a star matches any run, so only the last
    // one ever needs to take more characters.
    bool match_general(std::u32string_view text) const {
        const std::size_t n = tokens_.size();
        std::size_t t = 0, p = 0;
        std::size_t star_p = std::u32string_view::npos, star_t = 0;
        while (t < text.size()) {
            if (p < n && tokens_[p].kind == Token::STAR) {
                star_p = ++p;
                star_t = t;
            } else if (p < n && single(tokens_[p], text[t])) {
                ++p;
                ++t;
            } else if (star_p != std::u32string_view::npos) {
                p = star_p;
                t = ++star_t;
            } else {
                return false;
            }
        }
        while (p < n && tokens_[p].kind == Token::STAR) {
            ++p;
        }
        return p == n;
    }

    std::vector<Token> tokens_;
    std::vector<CharSet> sets_;
    std::u32string literal_;
    Shape shape_ = Shape::GENERAL;
};

class PatternSet {
public:
    template <typename Range>
    explicit PatternSet(const Range& patterns) {
        for (const auto& p : patterns) {
            patterns_.emplace_back(p);
        }
    }
    template <typename First, typename Second>
    PatternSet(const First& first, const Second& second) : PatternSet(first) {
        for (const auto& p : second) {
            patterns_.emplace_back(p);
        }
    }

    // Both texts already lower-cased, separators unified.
    bool matches_lowered(std::u32string_view name, std::u32string_view relative) const {
        for (const auto& pattern : patterns_) {
            if (pattern.matches(name) || pattern.matches(relative)) {
                return true;
            }
        }
        return false;
    }

    bool matches(std::string_view name, std::string_view relative) const {
        std::u32string lowered_name, lowered_relative;
        append_lower(lowered_name, name);
        append_lower(lowered_relative, relative);
        std::replace(lowered_relative.begin(), lowered_relative.end(), U'\\', U'/');
        unify_separators_for_platform(lowered_relative);
        return matches_lowered(lowered_name, lowered_relative);
    }

private:
    std::vector<Pattern> patterns_;
};

// ---------------------------------------------------------------------------------------------
// Platform file operations. Each returns the system's error code; callers add the path.

struct CopySizes {
    std::int64_t source = 0;
    std::int64_t temp = 0;
};

#ifdef _WIN32

std::wstring wide(const fs::path& path) { return long_path(path).wstring(); }

std::error_code last_error() { return std::error_code(static_cast<int>(GetLastError()), std::system_category()); }

double filetime_seconds(const FILETIME& ft) {
    const std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return (static_cast<double>(ticks) - 116444736000000000.0) / 1e7;
}

bool is_link_tag(DWORD tag) { return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT; }

// Size and time of a file, following links; nothing for folders and failures.
std::optional<FileInfo> sys_file_info(const fs::path& path) {
    HANDLE h = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL ok = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (!ok || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return std::nullopt;
    }
    const std::int64_t size = (static_cast<std::int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return FileInfo{size, filetime_seconds(info.ftLastWriteTime)};
}

bool sys_exists(const fs::path& path) { return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

bool sys_is_folder(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::error_code sys_mkdir(const fs::path& path) {
    if (CreateDirectoryW(wide(path).c_str(), nullptr)) {
        return {};
    }
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS) {
        return std::make_error_code(std::errc::file_exists);
    }
    return std::error_code(static_cast<int>(error), std::system_category());
}

std::error_code sys_rename(const fs::path& from, const fs::path& to) {
    if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return {};
    }
    return last_error();
}

std::error_code sys_unlink(const fs::path& path) {
    const std::wstring w = wide(path);
    // Copies keep their source's read-only attribute, which would stop the deletion.
    const DWORD attributes = GetFileAttributesW(w.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
        SetFileAttributesW(w.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    if (DeleteFileW(w.c_str())) {
        return {};
    }
    return last_error();
}

std::error_code sys_rmdir(const fs::path& path) {
    if (RemoveDirectoryW(wide(path).c_str())) {
        return {};
    }
    return last_error();
}

// RemoveDirectoryW removes a link to a folder itself; the walks never treat one as a folder.
bool sys_is_linked_folder(const fs::path& path) {
    const std::wstring w = wide(path);
    const DWORD attributes = GetFileAttributesW(w.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return false;
    }
    WIN32_FIND_DATAW data{};
    const HANDLE handle = FindFirstFileExW(w.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (handle == INVALID_HANDLE_VALUE) {
        return true;  // unknown: leave it
    }
    FindClose(handle);
    return is_link_tag(data.dwReserved0);
}

// CopyFileW carries the content, the attributes (read-only included) and the times.
CopySizes sys_copy_with_metadata(const fs::path& src, const fs::path& temp) {
    sys_unlink(temp);
    if (!CopyFileW(wide(src).c_str(), wide(temp).c_str(), FALSE)) {
        throw error_about(last_error(), src);
    }
    const auto source = sys_file_info(src);
    if (!source) {
        throw error_about(last_error(), src);
    }
    const auto copied = sys_file_info(temp);
    if (!copied) {
        throw error_about(last_error(), temp);
    }
    return {source->size, copied->size};
}

#else  // POSIX

double stat_seconds(const struct timespec& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9; }

std::error_code errno_code(int error) { return std::error_code(error, std::generic_category()); }

bool sys_exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool sys_is_folder(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::error_code sys_mkdir(const fs::path& path) {
    return ::mkdir(path.c_str(), 0777) == 0 ? std::error_code() : errno_code(errno);
}

std::error_code sys_rename(const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : errno_code(errno);
}

std::error_code sys_unlink(const fs::path& path) {
    return ::unlink(path.c_str()) == 0 ? std::error_code() : errno_code(errno);
}

std::error_code sys_rmdir(const fs::path& path) {
    return ::rmdir(path.c_str()) == 0 ? std::error_code() : errno_code(errno);
}

// rmdir never removes a link to a folder here.
bool sys_is_linked_folder(const fs::path& /*path*/) { return false; }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

void copy_by_read_write(int in, int out, const fs::path& src, const fs::path& temp) {
    static thread_local std::vector<char> buffer(1 << 18);
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got == 0) {
            return;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw error_about(errno_code(errno), src);
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw error_about(errno_code(errno), temp);
            }
            done += put;
        }
    }
}

// Copies the content in the kernel where it can (copy_file_range, a reflink on file systems
// that offer one), else through a buffer. Copies up to the size seen at open: the size test
// afterwards catches a file that changed meanwhile.
void copy_content(int in, int out, std::int64_t size, const fs::path& src, const fs::path& temp) {
    std::int64_t copied = 0;
    while (copied < size) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr,
                                            static_cast<std::size_t>(std::min<std::int64_t>(size - copied, 1 << 30)), 0);
        if (n > 0) {
            copied += n;
            continue;
        }
        if (n == 0) {
            if (copied == 0) {
                break;  // some file systems report nothing here; the buffer copy below decides
            }
            return;
        }
        if (errno == EINTR) {
            continue;
        }
        const int error = errno;
        if (copied == 0 && (error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
                            error == EPERM || error == EBADF)) {
            break;
        }
        throw error_about(errno_code(error), temp);
    }
    if (copied == 0) {
        copy_by_read_write(in, out, src, temp);
    }
}

// Creates `temp` afresh (an existing file there is replaced, a link there is not followed).
int create_temp(const fs::path& temp) {
    for (int attempt = 0;; ++attempt) {
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0 || errno != EEXIST || attempt > 0) {
            return fd;
        }
        ::unlink(temp.c_str());
    }
}

CopySizes sys_copy_with_metadata(const fs::path& src, const fs::path& temp) {
    Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (in.get() < 0) {
        throw error_about(errno_code(errno), src);
    }
    struct stat source {};
    if (::fstat(in.get(), &source) != 0) {
        throw error_about(errno_code(errno), src);
    }
    if (!S_ISREG(source.st_mode)) {
        throw error_about(std::make_error_code(std::errc::invalid_argument), src);
    }
    Fd out(create_temp(temp));
    if (out.get() < 0) {
        throw error_about(errno_code(errno), temp);
    }
    copy_content(in.get(), out.get(), static_cast<std::int64_t>(source.st_size), src, temp);
    // Permission bits without set-user/group-id: the copy belongs to whoever runs the backup.
    if (::fchmod(out.get(), source.st_mode & 0777) != 0) {
        throw error_about(errno_code(errno), temp);
    }
    // Last of all, since writing moves the time: the next run compares it.
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (::futimens(out.get(), times) != 0) {
        throw error_about(errno_code(errno), temp);
    }
    struct stat after_source {}, after_temp {};
    if (::fstat(in.get(), &after_source) != 0) {
        throw error_about(errno_code(errno), src);
    }
    if (::fstat(out.get(), &after_temp) != 0) {
        throw error_about(errno_code(errno), temp);
    }
    if (::close(out.release()) != 0) {  // network file systems report write failures here
        throw error_about(errno_code(errno), temp);
    }
    return {static_cast<std::int64_t>(after_source.st_size), static_cast<std::int64_t>(after_temp.st_size)};
}

#endif

std::error_code checked_rename(const fs::path& from, const fs::path& to) {
    if (const auto& hook = detail::failure_points().rename_error) {
        if (const int error = hook(from, to); error != 0) {
            return std::error_code(error, std::generic_category());
        }
    }
    return sys_rename(from, to);
}

// ---------------------------------------------------------------------------------------------
// Folder walks: links to folders are never entered, unlistable folders are skipped.

// SPECIAL: a pipe, socket or device. It is never opened: reading a pipe would hang the run.
enum class Kind { FOLDER, FILE, SPECIAL, OTHER };

struct Item {
    std::string_view name;
    Kind kind = Kind::OTHER;
    bool has_info = false;
    FileInfo info;
};

#ifdef _WIN32

class DirReader {
public:
    DirReader(const std::string& folder_text, bool /*follow*/) : folder_(path_text::from_text(folder_text)) {
        handle_ = FindFirstFileExW(wide(folder_ / "*").c_str(), FindExInfoBasic, &data_, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
        pending_ = handle_ != INVALID_HANDLE_VALUE;
    }
    ~DirReader() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            FindClose(handle_);
        }
    }
    DirReader(const DirReader&) = delete;
    DirReader& operator=(const DirReader&) = delete;
    bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }

    // Junctions and symbolic links count as links; other reparse points (cloud placeholders
    // among them) are ordinary entries.
    bool next(Item& item, bool classify_links = true) {
        while (pending_ || FindNextFileW(handle_, &data_)) {
            pending_ = false;
            if (wcscmp(data_.cFileName, L".") == 0 || wcscmp(data_.cFileName, L"..") == 0) {
                continue;
            }
            name_ = path_text::to_text(fs::path(data_.cFileName));
            item = Item{};
            item.name = name_;
            const bool folder = data_.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
            const bool link = (data_.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && is_link_tag(data_.dwReserved0);
            if (folder) {
                item.kind = link ? Kind::OTHER : Kind::FOLDER;
            } else if (!link) {
                item.kind = Kind::FILE;
                item.has_info = true;
                item.info = {(static_cast<std::int64_t>(data_.nFileSizeHigh) << 32) | data_.nFileSizeLow,
                             filetime_seconds(data_.ftLastWriteTime)};
            } else if (classify_links) {
                if (auto info = sys_file_info(folder_ / data_.cFileName)) {
                    item.kind = Kind::FILE;
                    item.has_info = true;
                    item.info = *info;
                }
            } else {
                item.kind = Kind::OTHER;
            }
            return true;
        }
        return false;
    }

    bool read_info(Item& item) const {
        if (item.has_info) {
            return true;
        }
        auto info = sys_file_info(folder_ / path_text::from_text(item.name));
        if (!info) {
            return false;
        }
        item.info = *info;
        item.has_info = true;
        return true;
    }

private:
    fs::path folder_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW data_{};
    bool pending_ = false;
    std::string name_;
};

#else

class DirReader {
public:
    // `follow`: whether the folder itself may be a link (only a walk's starting folder).
    DirReader(const std::string& folder_text, bool follow) {
        const int fd = ::open(folder_text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
        if (fd < 0) {
            return;
        }
        dir_ = ::fdopendir(fd);
        if (dir_ == nullptr) {
            ::close(fd);
        }
    }
    ~DirReader() {
        if (dir_ != nullptr) {
            ::closedir(dir_);
        }
    }
    DirReader(const DirReader&) = delete;
    DirReader& operator=(const DirReader&) = delete;
    bool ok() const { return dir_ != nullptr; }

    // The next entry but "." and "..". With `classify_links`, a link to a regular file is a
    // FILE (with its target's data) and any other link OTHER; without, every link is OTHER.
    // Pipes, sockets and devices are SPECIAL (a link to one too, with `classify_links`).
    bool next(Item& item, bool classify_links = true) {
        while (const dirent* entry = ::readdir(dir_)) {
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) {
                continue;
            }
            item = Item{};
            item.name = name;
            switch (entry->d_type) {
                case DT_DIR:
                    item.kind = Kind::FOLDER;
                    break;
                case DT_REG:
                    item.kind = Kind::FILE;
                    break;
                case DT_LNK:
                    if (classify_links) {
                        classify_target(item);
                    }
                    break;
                case DT_UNKNOWN:
                    classify_unknown(item, classify_links);
                    break;
                case DT_FIFO:
                case DT_SOCK:
                case DT_CHR:
                case DT_BLK:
                    item.kind = Kind::SPECIAL;
                    break;
                default:
                    break;
            }
            return true;
        }
        return false;
    }

    // Size and time of a FILE item, following links; false when they cannot be read.
    bool read_info(Item& item) const {
        if (item.has_info) {
            return true;
        }
        struct stat st {};
        if (::fstatat(::dirfd(dir_), item.name.data(), &st, 0) != 0 || !S_ISREG(st.st_mode)) {
            return false;
        }
        fill(item, st);
        return true;
    }

private:
    static bool is_special(const struct stat& st) {
        return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
    }

    static void fill(Item& item, const struct stat& st) {
        item.has_info = true;
        item.info = {static_cast<std::int64_t>(st.st_size), stat_seconds(st.st_mtim)};
    }

    void classify_target(Item& item) const {
        struct stat st {};
        if (::fstatat(::dirfd(dir_), item.name.data(), &st, 0) == 0 && S_ISREG(st.st_mode)) {
            item.kind = Kind::FILE;
            fill(item, st);
        } else if (is_special(st)) {
            item.kind = Kind::SPECIAL;
        }
    }

    void classify_unknown(Item& item, bool classify_links) const {
        struct stat st {};
        if (::fstatat(::dirfd(dir_), item.name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return;
        }
        if (S_ISDIR(st.st_mode)) {
            item.kind = Kind::FOLDER;
        } else if (S_ISREG(st.st_mode)) {
            item.kind = Kind::FILE;
            fill(item, st);
        } else if (S_ISLNK(st.st_mode) && classify_links) {
            classify_target(item);
        } else if (is_special(st)) {
            item.kind = Kind::SPECIAL;
        }
    }

    DIR* dir_ = nullptr;
};

#endif

// Case rule of path components: without regard to case on Windows, exact elsewhere.
bool same_component(const fs::path& a, const fs::path& b) {
#ifdef _WIN32
    const std::wstring& x = a.native();
    const std::wstring& y = b.native();
    return CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(), static_cast<int>(y.size()),
                                TRUE) == CSTR_EQUAL;
#else
    return a == b;
#endif
}

fs::path normal_absolute(const fs::path& path) { return destination::make_absolute(path); }

bool is_archive_name_at_root(std::string_view name) {
    std::u32string lowered;
    append_lower(lowered, name);
    return lowered == U"_archive";
}

// One folder's entries as a walk visits them: sorted so that handling files and descending into
// folders in this order yields relative paths in ascending code-point order (a folder sorts as
// its name followed by the separator). The listings then arrive sorted and `seal` has no sort
// to do. Names lie back to back in one text, so a large folder costs no string per entry.
class SortedFolder {
public:
    struct Entry {
        std::uint32_t offset = 0;
        std::uint32_t length = 0;  // without the folder's separator
        bool folder = false;
        FileInfo info;
    };

    explicit SortedFolder(std::string relative) : relative_(std::move(relative)) {}

    const std::string& relative() const { return relative_; }

    void add_file(std::string_view name, FileInfo info) { add(name, false, info); }
    void add_folder(std::string_view name) { add(name, true, {}); }

    void sort() {
        std::sort(entries_.begin(), entries_.end(),
                  [this](const Entry& a, const Entry& b) { return sort_text(a) < sort_text(b); });
    }

    // The next entry in order, or nullptr when all have been visited.
    const Entry* next() { return next_ < entries_.size() ? &entries_[next_++] : nullptr; }
    std::string_view name(const Entry& entry) const { return {names_.data() + entry.offset, entry.length}; }

private:
    void add(std::string_view name, bool folder, FileInfo info) {
        const auto offset = static_cast<std::uint32_t>(names_.size());
        names_ += name;
        if (folder) {
            names_ += SEP;
        }
        entries_.push_back(Entry{offset, static_cast<std::uint32_t>(name.size()), folder, info});
    }
    std::string_view sort_text(const Entry& entry) const {
        return {names_.data() + entry.offset, entry.length + (entry.folder ? 1u : 0u)};
    }

    std::string relative_;
    std::string names_;
    std::vector<Entry> entries_;
    std::size_t next_ = 0;
};

// Walks a tree depth-first in ascending code-point order of relative paths. At each folder,
// before it is listed, `should_stop` may end the walk. `read` (reader, folder) fills a folder's
// entries from its listing: the files to report and the subfolders to enter. `on_file`
// (relative path, info) is called for each file. Folders are closed before their subfolders
// are listed, so deep trees do not pile up open folders.
template <typename Read, typename OnFile>
void walk_sorted(const std::string& root_text, const StopFn& should_stop, Read&& read, OnFile&& on_file) {
    std::vector<SortedFolder> stack;
    const auto enter = [&](std::string relative) {
        if (should_stop && should_stop()) {
            return false;
        }
        const bool at_root = relative.empty();
        DirReader reader(at_root ? root_text : join_text(root_text, relative), at_root);
        if (reader.ok()) {
            SortedFolder& folder = stack.emplace_back(std::move(relative));
            read(reader, folder);
            folder.sort();
        }
        return true;
    };
    if (!enter(std::string())) {
        return;
    }
    std::string relative;
    while (!stack.empty()) {
        SortedFolder& folder = stack.back();
        const SortedFolder::Entry* entry = folder.next();
        if (entry == nullptr) {
            stack.pop_back();
            continue;
        }
        const std::string_view name = folder.name(*entry);
        relative = folder.relative().empty() ? std::string(name) : join_text(folder.relative(), name);
        if (!entry->folder) {
            on_file(relative, entry->info);
        } else if (!enter(relative)) {  // may move `folder`: not used after this
            return;
        }
    }
}

// Walks a source into `out` under `prefix` (the plan's "alias" + separator) with `tag`.
// Pipes, sockets and devices that no pattern excludes go to `specials` (relative paths), when
// given, so that the run can count them as files it could not copy.
void scan_source_into(const fs::path& root, const PatternSet& patterns, const std::vector<fs::path>& skip,
                      const StopFn& should_stop, Listing& out, std::string_view prefix, std::uint32_t tag,
                      std::vector<std::string>* specials = nullptr) {
    const fs::path root_absolute = normal_absolute(root);
    // Only folders to skip that lie inside the source, or contain it, can match a subfolder.
    std::vector<fs::path> relevant;
    for (const auto& folder : skip) {
        const fs::path absolute = normal_absolute(folder);
        if (_is_inside(absolute, root_absolute) || _is_inside(root_absolute, absolute)) {
            relevant.push_back(absolute);
        }
    }
    std::u32string lowered_folder, lowered_name, lowered_relative;
    std::string relative;
    const auto read = [&](DirReader& reader, SortedFolder& folder) {
        const std::string& folder_relative = folder.relative();
        lowered_folder.clear();
        if (!folder_relative.empty()) {
            append_lower(lowered_folder, folder_relative);
            std::replace(lowered_folder.begin(), lowered_folder.end(), U'\\', U'/');
            lowered_folder += U'/';
            unify_separators_for_platform(lowered_folder);
        }
        Item item;
        while (reader.next(item)) {
            if (item.kind == Kind::OTHER || (item.kind == Kind::SPECIAL && specials == nullptr)) {
                continue;
            }
            lowered_name.clear();
            append_lower(lowered_name, item.name);
            lowered_relative = lowered_folder;
            lowered_relative += lowered_name;
            if (item.kind == Kind::SPECIAL) {
                if (!patterns.matches_lowered(lowered_name, lowered_relative)) {
                    specials->push_back(folder_relative.empty() ? std::string(item.name)
                                                                : join_text(folder_relative, item.name));
                }
                continue;
            }
            if (item.kind == Kind::FILE) {
                if (!patterns.matches_lowered(lowered_name, lowered_relative) && reader.read_info(item)) {
                    folder.add_file(item.name, item.info);
                }
                continue;
            }
            if (!relevant.empty()) {
                relative = folder_relative.empty() ? std::string(item.name) : join_text(folder_relative, item.name);
                const fs::path absolute = root_absolute / path_text::from_text(relative);
                if (std::any_of(relevant.begin(), relevant.end(),
                                [&](const fs::path& s) { return _is_inside(absolute, s); })) {
                    continue;
                }
            }
            if (!patterns.matches_lowered(lowered_name, lowered_relative)) {
                folder.add_folder(item.name);
            }
        }
    };
    walk_sorted(text_of(root), should_stop, read,
                [&](const std::string& file, const FileInfo& info) { out.add(file, info, tag, prefix); });
}

// Removes the empty folders below `folder_text`; the caller decides about the folder itself.
// Returns whether the folder held nothing but (now removed) folders.
bool prune_below(const std::string& folder_text, bool at_root) {
    std::vector<std::string> subfolders;
    bool holds_other = false;
    {
        DirReader reader(folder_text, at_root);
        if (!reader.ok()) {
            return false;
        }
        Item item;
        while (reader.next(item, false)) {
            if (item.kind != Kind::FOLDER) {
                holds_other = true;
            } else if (at_root && same_component(path_text::from_text(item.name), destination::ARCHIVE_DIRNAME)) {
                holds_other = true;
            } else {
                subfolders.emplace_back(item.name);
            }
        }
    }  // closed before descending, so deep trees do not pile up open folders
    for (const auto& name : subfolders) {
        const std::string child = join_text(folder_text, name);
        if (prune_below(child, false)) {
            // Removal tells whether it is empty now, children gone; a failure is ignored.
            sys_rmdir(path_text::from_text(child));
        }
    }
    return !holds_other;
}

std::int64_t sweep_below(const std::string& root_text) {
    std::int64_t deleted = 0;
    std::vector<std::string> pending{root_text};
    std::vector<std::string> leftovers;
    while (!pending.empty()) {
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        leftovers.clear();
        {
            DirReader reader(folder, folder == root_text);
            if (!reader.ok()) {
                continue;
            }
            Item item;
            while (reader.next(item, false)) {
                if (item.kind == Kind::FOLDER) {
                    pending.push_back(join_text(folder, item.name));
                } else if (ends_with_temp_suffix(item.name)) {
                    leftovers.emplace_back(item.name);
                }
            }
        }
        for (const auto& name : leftovers) {
            if (!sys_unlink(path_text::from_text(join_text(folder, name)))) {
                ++deleted;
            }
        }
    }
    return deleted;
}

// Fills a destination folder's entries for the listing. With `leftovers`, also collects the
// names of unfinished copies there (every entry but a folder whose name has the suffix).
// Returns whether the folder holds nothing but subfolders and such leftovers.
bool read_dest_folder(DirReader& reader, SortedFolder& folder, std::vector<std::string>* leftovers) {
    const bool at_root = folder.relative().empty();
    bool holds_other = false;
    Item item;
    while (reader.next(item)) {
        if (item.kind == Kind::FOLDER) {
            if (!(at_root && is_archive_name_at_root(item.name))) {
                folder.add_folder(item.name);
            }
            continue;
        }
        if (ends_with_temp_suffix(item.name)) {
            if (leftovers != nullptr) {
                leftovers->emplace_back(item.name);
            } else {
                holds_other = true;
            }
            continue;
        }
        holds_other = true;
        if (item.kind != Kind::FILE) {
            continue;
        }
        if (at_root && (item.name == destination::MARKER_NAME || item.name == destination::PROBE_NAME)) {
            continue;
        }
        if (reader.read_info(item)) {
            folder.add_file(item.name, item.info);
        }
    }
    return !holds_other;
}

void scan_dest_into(const fs::path& root, const StopFn& should_stop, Listing& out) {
    if (!sys_is_folder(root)) {
        return;
    }
    walk_sorted(
        text_of(root), should_stop,
        [](DirReader& reader, SortedFolder& folder) { read_dest_folder(reader, folder, nullptr); },
        [&](const std::string& file, const FileInfo& info) { out.add(file, info); });
}

// What one walk of the destination gives the run: the listing, the sweep of unfinished copies
// and the folders that may be empty when the run ends.
struct DestinationWalk {
    Listing listing;
    std::int64_t swept = 0;
    // Folders of the latest copy (relative paths) that held nothing but folders, once their
    // unfinished copies were deleted. Any other folder can only become empty by losing files
    // during the run, which the run notes itself.
    std::vector<std::string> maybe_empty;
    // A root folder that the listing leaves out but the removal of empty folders does not (an
    // archive name in another case, where case matters): that removal walks the whole tree.
    bool prune_everything = false;
};

// The sweep, the listing and the search for empty folders in one walk. Unfinished copies are
// deleted as their folder is listed; they are never part of the listing either way. The archive,
// which the listing leaves out, is swept afterwards, and so is the rest of the tree when a stop
// cut the walk short: the sweep always covers the whole destination.
void walk_destination(const fs::path& root, const StopFn& should_stop, DestinationWalk& out) {
    if (!sys_is_folder(root)) {
        return;
    }
    const std::string root_text = text_of(root);
    std::vector<std::string> leftovers;
    std::vector<std::string> archive_folders;
    bool walk_ended = false;
    const auto read = [&](DirReader& reader, SortedFolder& folder) {
        leftovers.clear();
        const bool only_folders = read_dest_folder(reader, folder, &leftovers);
        const std::string folder_text =
            folder.relative().empty() ? root_text : join_text(root_text, folder.relative());
        bool all_deleted = true;
        for (const auto& name : leftovers) {
            if (sys_unlink(path_text::from_text(join_text(folder_text, name)))) {
                all_deleted = false;
            } else {
                ++out.swept;
            }
        }
        if (!folder.relative().empty() && only_folders && all_deleted) {
            out.maybe_empty.push_back(folder.relative());
        }
    };
    const auto stop = [&] {
        walk_ended = should_stop && should_stop();
        return walk_ended;
    };
    walk_sorted(root_text, stop, read,
                [&](const std::string& file, const FileInfo& info) { out.listing.add(file, info); });
    out.listing.seal();
    if (walk_ended) {
        out.swept += sweep_below(root_text);
        return;
    }
    // The root's archive-named folders, which the listing did not enter.
    DirReader reader(root_text, true);
    Item item;
    while (reader.ok() && reader.next(item, false)) {
        if (item.kind == Kind::FOLDER && is_archive_name_at_root(item.name)) {
            archive_folders.emplace_back(item.name);
        }
    }
    for (const auto& name : archive_folders) {
        out.swept += sweep_below(join_text(root_text, name));
        if (!same_component(path_text::from_text(name), destination::ARCHIVE_DIRNAME)) {
            out.prune_everything = true;
        }
    }
}

// Removes those of the given folders of the latest copy (relative paths) that are empty, deepest
// first, and every parent that this empties. Gives the same result as `_prune_empty_dirs` when
// the given folders include every one that can be empty. The root, the archive and links to
// folders are never removed; failures are ignored.
void prune_folders(const fs::path& root, const std::vector<std::string>& relatives) {
    const std::string root_text = text_of(root);
    std::map<std::size_t, std::set<std::string>, std::greater<>> by_depth;
    const auto note = [&](std::string relative) {
        const std::string_view first = std::string_view(relative).substr(0, relative.find(SEP));
        if (first.empty() || same_component(path_text::from_text(first), destination::ARCHIVE_DIRNAME)) {
            return;
        }
        const auto depth = static_cast<std::size_t>(std::count(relative.begin(), relative.end(), SEP));
        by_depth[depth].insert(std::move(relative));
    };
    for (const auto& relative : relatives) {
        note(relative);
    }
    while (!by_depth.empty()) {
        const std::set<std::string> level = std::move(by_depth.begin()->second);
        by_depth.erase(by_depth.begin());
        for (const auto& relative : level) {
            const fs::path folder = path_text::from_text(join_text(root_text, relative));
            if (sys_is_linked_folder(folder) || sys_rmdir(folder)) {
                continue;  // not empty, a link, or not removable: its parents stay too
            }
            if (const auto cut = relative.rfind(SEP); cut != std::string::npos) {
                note(relative.substr(0, cut));
            }
        }
    }
}

// Removes a temporary file when the copy that writes it does not finish.
class TempFileGuard {
public:
    explicit TempFileGuard(fs::path path) : path_(std::move(path)) {}
    ~TempFileGuard() {
        if (armed_) {
            sys_unlink(path_);  // a failure to delete is ignored; the next run's sweep retries
        }
    }
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    void release() { armed_ = false; }

private:
    fs::path path_;
    bool armed_ = true;
};

// The stem and extension of a file name: the extension is the last "." and what follows it,
// provided something other than dots comes before that ".".
std::pair<std::string, std::string> split_extension(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        return {name, ""};
    }
    const std::size_t first_other = name.find_first_not_of('.');
    if (first_other == std::string::npos || first_other >= dot) {
        return {name, ""};
    }
    return {name.substr(0, dot), name.substr(dot)};
}

std::string failure_text(const std::exception& e) {
    if (const auto* fe = dynamic_cast<const fs::filesystem_error*>(&e)) {
        return fe->code().message() + ": " + text_of(fe->path1());
    }
    return e.what();
}

std::string alias_of(const JobSource& source) {
    if (!source.alias.empty()) {
        return source.alias;
    }
    const fs::path normal = normal_absolute(path_text::from_text(source.path));
    std::string last = text_of(normal.filename());
    return last.empty() ? "source" : last;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

IoError IoError::from_errno(int error, const fs::path& path) {
    return error_about(std::error_code(error, std::generic_category()), path);
}

namespace detail {
FailurePoints& failure_points() {
    static FailurePoints points;
    return points;
}
}  // namespace detail

std::string_view Listing::store(std::string_view prefix, std::string_view path) {
    constexpr std::size_t BLOCK = 256 * 1024;
    const std::size_t need = prefix.size() + path.size();
    if (need > UINT32_MAX) {
        throw std::length_error("path too long for a listing");
    }
    if (blocks_.empty() || block_used_ + need > block_size_) {
        block_size_ = std::max(BLOCK, need);
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size_));
        block_used_ = 0;
    }
    char* at = blocks_.back().get() + block_used_;
    std::memcpy(at, prefix.data(), prefix.size());
    std::memcpy(at + prefix.size(), path.data(), path.size());
    block_used_ += need;
    return {at, need};
}

void Listing::add(std::string_view path, FileInfo info, std::uint32_t tag, std::string_view prefix) {
    const std::string_view text = store(prefix, path);
    slots_.push_back(Slot{text.data(), static_cast<std::uint32_t>(text.size()), tag, info.size, info.mtime});
}

void Listing::seal() {
    const auto view = [](const Slot& s) { return std::string_view(s.text, s.length); };
    const auto before = [&](const Slot& a, const Slot& b) {
        const int order = view(a).compare(view(b));
        return order != 0 ? order < 0 : a.tag < b.tag;
    };
    // The walks deliver their entries in order; only several sources need the sort.
    if (!std::is_sorted(slots_.begin(), slots_.end(), before)) {
        std::sort(slots_.begin(), slots_.end(), before);
    }
    // Of equal paths keep the last, which has the highest tag.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (i + 1 < slots_.size() && view(slots_[i]) == view(slots_[i + 1])) {
            continue;
        }
        slots_[kept++] = slots_[i];
    }
    slots_.resize(kept);
}

Listing::Entry Listing::operator[](std::size_t index) const {
    const Slot& s = slots_[index];
    return Entry{std::string_view(s.text, s.length), FileInfo{s.size, s.mtime}, s.tag};
}

std::optional<FileInfo> Listing::find(std::string_view path) const {
    const auto it = std::lower_bound(slots_.begin(), slots_.end(), path, [](const Slot& s, std::string_view p) {
        return std::string_view(s.text, s.length) < p;
    });
    if (it == slots_.end() || std::string_view(it->text, it->length) != path) {
        return std::nullopt;
    }
    return FileInfo{it->size, it->mtime};
}

struct Excludes::Compiled : PatternSet {
    using PatternSet::PatternSet;
};

Excludes::Excludes(const std::vector<std::string>& patterns) : compiled_(std::make_unique<Compiled>(patterns)) {}
Excludes::~Excludes() = default;
Excludes::Excludes(Excludes&&) noexcept = default;
Excludes& Excludes::operator=(Excludes&&) noexcept = default;

bool Excludes::matches(std::string_view name, std::string_view relative_path) const {
    return compiled_->matches(name, relative_path);
}

bool _excluded(std::string_view name, std::string_view relative_path, const std::vector<std::string>& patterns) {
    return PatternSet(patterns).matches(name, relative_path);
}

bool _is_inside(const fs::path& child, const fs::path& parent) {
    const fs::path c = normal_absolute(child);
    const fs::path p = normal_absolute(parent);
    auto ci = c.begin();
    for (auto pi = p.begin(); pi != p.end(); ++pi, ++ci) {
        if (ci == c.end() || !same_component(*ci, *pi)) {
            return false;
        }
    }
    return true;
}

std::wstring _long_path_text(const std::wstring& absolute) {
    static const std::wstring PREFIX = L"\\\\?\\";
    if (absolute.rfind(PREFIX, 0) == 0 || absolute.size() < LONG_PATH_THRESHOLD) {
        return absolute;
    }
    if (absolute.rfind(L"\\\\", 0) == 0) {
        return L"\\\\?\\UNC\\" + absolute.substr(2);
    }
    return PREFIX + absolute;
}

#ifdef _WIN32
fs::path long_path(const fs::path& path) {
    // The system's own absolute form: the prefix turns off its parsing, so "." and ".." must be
    // resolved before it is added.
    return fs::path(_long_path_text(file_io::full_path(path).wstring()));
}
#else
fs::path long_path(const fs::path& path) { return path; }
#endif

Listing scan_source(const fs::path& root, const std::vector<std::string>& patterns, const std::vector<fs::path>& skip,
                    const StopFn& should_stop) {
    Listing out;
    scan_source_into(root, PatternSet(patterns), skip, should_stop, out, {}, 0);
    out.seal();
    return out;
}

Listing scan_dest(const fs::path& root, const StopFn& should_stop) {
    Listing out;
    scan_dest_into(root, should_stop, out);
    out.seal();
    return out;
}

bool _same_file(const FileInfo& a, const FileInfo& b) {
    return a.size == b.size && std::fabs(a.mtime - b.mtime) <= MTIME_TOLERANCE;
}

bool _root_present(const fs::path& root) {
    return sys_is_folder(root) && sys_exists(root / destination::MARKER_NAME);
}

void _ensure_parent(const fs::path& path, const fs::path& root) {
    const fs::path parent = path.parent_path();
    if (sys_is_folder(parent)) {
        return;
    }
    const fs::path below = parent.lexically_relative(root);
    if (below.empty() || *below.begin() == "..") {
        throw error_about(std::make_error_code(std::errc::invalid_argument), path);
    }
    // The root is never created: a root that is gone (disk unplugged) or lacks its marker
    // (another disk now answers to that path) stops the copy here.
    if (!_root_present(root)) {
        throw error_about(std::make_error_code(std::errc::no_such_file_or_directory), root);
    }
    fs::path level = root;
    for (const auto& name : below) {
        if (name == ".") {
            continue;
        }
        level /= name;
        const std::error_code ec = sys_mkdir(level);
        if (ec && !(ec == std::errc::file_exists && sys_is_folder(level))) {
            throw error_about(ec, level);
        }
    }
}

std::int64_t copy_file(const fs::path& src, const fs::path& dst, const fs::path& root) {
    _ensure_parent(dst, root);
    fs::path temp = dst;
    temp += fs::path(std::string(TEMP_SUFFIX));
    TempFileGuard guard(temp);
    const CopySizes sizes = sys_copy_with_metadata(src, temp);
    std::int64_t temp_size = sizes.temp;
    if (const auto& hook = detail::failure_points().temp_size) {
        temp_size = hook(temp, temp_size);
    }
    if (sizes.source != temp_size) {
        throw IoError(std::make_error_code(std::errc::io_error),
                      fmt::format("size mismatch after copy ({} -> {})", sizes.source, temp_size));
    }
    if (const std::error_code ec = checked_rename(temp, dst)) {
        throw error_about(ec, dst);
    }
    guard.release();
    return sizes.source;
}

fs::path archive_file(const fs::path& root, std::string_view key, const std::string& day, const fs::path& existing) {
    fs::path target = root / destination::ARCHIVE_DIRNAME / path_text::from_text(day) / path_text::from_text(key);
    _ensure_parent(target, root);
    if (sys_exists(target)) {
        const auto [stem, extension] = split_extension(text_of(target.filename()));
        const fs::path folder = target.parent_path();
        for (int n = 2;; ++n) {
            fs::path candidate = folder / path_text::from_text(fmt::format("{} ({}){}", stem, n, extension));
            if (!sys_exists(candidate)) {
                target = std::move(candidate);
                break;
            }
        }
    }
    if (!checked_rename(existing, target)) {
        return target;
    }
    // The rename can fail where the archive lies on another file system (a disk mounted inside
    // the destination): copy, then delete.
    copy_file(existing, target, root);
    if (const std::error_code ec = sys_unlink(existing)) {
        throw error_about(ec, existing);
    }
    return target;
}

std::int64_t _sweep_leftovers(const fs::path& root) {
    if (!sys_is_folder(root)) {
        return 0;
    }
    return sweep_below(text_of(root));
}

void _prune_empty_dirs(const fs::path& root) {
    if (!sys_is_folder(root)) {
        return;
    }
    prune_below(text_of(root), true);
}

std::string _duration(double seconds) {
    const auto whole = static_cast<std::int64_t>(seconds);
    if (whole < 60) {
        return fmt::format("{}s", whole);
    }
    return fmt::format("{}m{:02}s", whole / 60, whole % 60);
}

namespace {

struct PlannedSource {
    fs::path path;
    std::size_t prefix_length = 0;  // alias and separator
};

// The sweep and the destination listing, done on a helper thread. Its stop test is a flag that
// the run's own thread sets: the caller's stop query is only ever asked on the caller's thread.
struct ListingTask {
    explicit ListingTask(fs::path root) : root(std::move(root)) {}

    void operator()() {
        try {
            walk_destination(root, [this] { return stop.load(std::memory_order_relaxed); }, walk);
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        finished.notify_all();
    }

    void rethrow() const {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

    const fs::path root;
    std::atomic<bool> stop{false};
    DestinationWalk walk;
    std::exception_ptr failure;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
};

class ListingThread {
public:
    explicit ListingThread(ListingTask& task) : task_(task), thread_([&task] { task(); }) {}
    // Also on the way out of a failing scan: the helper is told to stop and always joined.
    ~ListingThread() {
        task_.stop = true;
        thread_.join();
    }
    ListingThread(const ListingThread&) = delete;
    ListingThread& operator=(const ListingThread&) = delete;

    // Waits for the listing, asking the stop query now and then as the scans would.
    void wait(const StopFn& should_stop) {
        std::unique_lock lock(task_.mutex);
        while (!task_.done) {
            if (should_stop && !task_.stop) {
                lock.unlock();
                const bool stop = should_stop();
                lock.lock();
                if (stop) {
                    task_.stop = true;
                }
            }
            task_.finished.wait_for(lock, std::chrono::milliseconds(50));
        }
    }

private:
    ListingTask& task_;
    std::thread thread_;
};

class Run {
public:
    Run(const Job& job, const ProgressFn& on_progress, const StopFn& should_stop, std::string day)
        : job_(job), on_progress_(on_progress), should_stop_(should_stop), day_(std::move(day)),
          root_(path_text::from_text(job.destination)), log_(logger()) {}

    Stats& stats() { return stats_; }

    void execute() {
        ListingTask task(root_);
        {
            // The sweep and the destination listing run alongside the source scans: the walks
            // wait on the disk, and the two halves do not touch the same folders.
            ListingThread helper(task);
            scan_stop_ = [&] {
                if (should_stop_ && should_stop_()) {
                    task.stop = true;
                    stopped_in_source_scans_ = true;
                }
                return stopped_in_source_scans_;
            };
            build_plan();
            helper.wait(should_stop_);
        }
        task.rethrow();
        if (stopped_in_source_scans_) {
            // Done one after the other, the listing would have started after the stop and
            // found nothing; keep it that way, so a stop in the scans archives nothing.
            task.walk.listing = Listing();
            // The plan is cut short: this is a stopped run, not a complete one that found
            // nothing to do (which the history would record as a success).
            stats_.stopped = true;
        }
        if (task.walk.swept > 0) {
            log_->info("Cleaned up {} unfinished file(s) from a previous run.", task.walk.swept);
        }
        listing_ = std::move(task.walk.listing);
        maybe_empty_ = std::move(task.walk.maybe_empty);
        prune_everything_ = task.walk.prune_everything;
        stats_.scanned = static_cast<std::int64_t>(plan_.size());
        if (!stats_.stopped) {
            copy_phase();
        }
        if (!stats_.stopped && !root_lost_) {
            vanished_phase();
            if (!root_lost_) {
                remove_empty_folders();
            }
        }
    }

private:
    void build_plan() {
        std::vector<std::string> patterns(DEFAULT_EXCLUDES.begin(), DEFAULT_EXCLUDES.end());
        patterns.insert(patterns.end(), job_.exclude.begin(), job_.exclude.end());
        const PatternSet compiled(patterns);
        const std::vector<fs::path> skip{root_};
        std::string prefix;
        for (const auto& source : job_.sources) {
            const fs::path path = path_text::from_text(source.path);
            prefix = alias_of(source);
            prefix += SEP;
            sources_.push_back({path, prefix.size()});
            if (source.path.empty() || !sys_is_folder(path)) {
                const std::string shown = source.path.empty() ? "(empty)" : source.path;
                fail(shown, "source folder is not available");
                log_->warn("Source folder is not available, skipping: {}", source.path);
                continue;
            }
            std::vector<std::string> specials;
            scan_source_into(path, compiled, skip, scan_stop_, plan_, prefix,
                             static_cast<std::uint32_t>(sources_.size() - 1), &specials);
            for (const auto& relative : specials) {
                const std::string shown = text_of(path / path_text::from_text(relative));
                fail(shown, NOT_A_REGULAR_FILE);
                log_->warn("Could not copy {}: {}", shown, NOT_A_REGULAR_FILE);
            }
        }
        plan_.seal();
    }

    // The folders that can be empty now: those that held no files when listed, and those that
    // files left (archived, or a copy that failed after creating its folders).
    void remove_empty_folders() {
        if (prune_everything_) {
            _prune_empty_dirs(root_);
        } else {
            prune_folders(root_, maybe_empty_);
        }
    }

    void note_touched(std::string_view key) {
        if (const auto cut = key.rfind(SEP); cut != std::string_view::npos) {
            const std::string_view folder = key.substr(0, cut);
            if (maybe_empty_.empty() || maybe_empty_.back() != folder) {
                maybe_empty_.emplace_back(folder);
            }
        }
    }

    bool stop_requested() {
        if (should_stop_ && should_stop_()) {
            stats_.stopped = true;
        }
        return stats_.stopped;
    }

    void copy_phase() {
        const auto total = static_cast<std::int64_t>(plan_.size());
        std::size_t listed = 0;
        std::string key_text;
        for (std::size_t i = 0; i < plan_.size(); ++i) {
            if (stop_requested()) {
                return;
            }
            const Listing::Entry planned = plan_[i];
            if (on_progress_) {
                key_text.assign(planned.path);
                on_progress_(static_cast<std::int64_t>(i) + 1, total, key_text);
            }
            while (listed < listing_.size() && listing_[listed].path < planned.path) {
                ++listed;
            }
            const bool in_listing = listed < listing_.size() && listing_[listed].path == planned.path;
            if (in_listing && _same_file(listing_[listed].info, planned.info)) {
                ++stats_.unchanged;
                continue;
            }
            if (!copy_one(planned, in_listing)) {
                return;
            }
        }
    }

    // Archives the previous version when there is one, then copies. False when the
    // destination has gone and the run must end.
    bool copy_one(const Listing::Entry& planned, bool in_listing) {
        const PlannedSource& source = sources_[planned.tag];
        const fs::path src = source.path / path_text::from_text(planned.path.substr(source.prefix_length));
        const fs::path dst = root_ / path_text::from_text(planned.path);
        note_touched(planned.path);
        try {
            if (in_listing) {
                archive_file(root_, planned.path, day_, dst);
                ++stats_.archived;
            }
            stats_.bytes_copied += copy_file(src, dst, root_);
            ++(in_listing ? stats_.updated : stats_.new_);
        } catch (const IoError& e) {
            return count_failure("Could not copy {}: {}", text_of(src), e.what());
        } catch (const fs::filesystem_error& e) {
            return count_failure("Could not copy {}: {}", text_of(src), failure_text(e));
        }
        return true;
    }

    void vanished_phase() {
        std::size_t planned = 0;
        for (std::size_t i = 0; i < listing_.size(); ++i) {
            const Listing::Entry listed = listing_[i];
            while (planned < plan_.size() && plan_[planned].path < listed.path) {
                ++planned;
            }
            if (planned < plan_.size() && plan_[planned].path == listed.path) {
                continue;
            }
            if (stop_requested()) {
                return;
            }
            const std::string key(listed.path);
            note_touched(key);
            try {
                archive_file(root_, key, day_, root_ / path_text::from_text(key));
                ++stats_.archived;
            } catch (const IoError& e) {
                if (!count_failure("Could not archive {}: {}", key, e.what())) {
                    return;
                }
            } catch (const fs::filesystem_error& e) {
                if (!count_failure("Could not archive {}: {}", key, failure_text(e))) {
                    return;
                }
            }
        }
    }

    void fail(const std::string& path, const std::string& error) {
        ++stats_.failed;
        stats_.failures.emplace_back(path, error);
    }

    // Counts and logs one failure. False when the destination itself has gone: the run stops
    // trying, rather than failing file after file or writing where the disk used to be.
    bool count_failure(const char* pattern, const std::string& path, const std::string& error) {
        fail(path, error);
        log_->warn(fmt::runtime(pattern), path, error);
        if (_root_present(root_)) {
            return true;
        }
        root_lost_ = true;
        const std::string root_text = text_of(root_);
        fail(root_text, "destination folder is no longer available");
        log_->error("The backup folder is no longer available, the run ends here: {}", root_text);
        return false;
    }

    const Job& job_;
    const ProgressFn& on_progress_;
    const StopFn& should_stop_;
    const std::string day_;
    const fs::path root_;
    std::shared_ptr<spdlog::logger> log_;
    StopFn scan_stop_;
    bool stopped_in_source_scans_ = false;
    Stats stats_;
    std::vector<PlannedSource> sources_;
    Listing plan_;
    Listing listing_;
    std::vector<std::string> maybe_empty_;
    bool prune_everything_ = false;
    bool root_lost_ = false;
};

}  // namespace

std::pair<Stats, destination::Result> run(const Job& job, const ProgressFn& on_progress, const StopFn& should_stop,
                                          const std::optional<std::string>& day) {
    Stats stats;
    const auto log = logger();
    destination::Result check = destination::verify(path_text::from_text(job.destination), job.id);
    if (!check.ok()) {
        log->error("Backup did not start: {} ({})", check.message, destination::code_text(check.code));
        stats.finish();
        return {std::move(stats), std::move(check)};
    }
    Run one(job, on_progress, should_stop, day.value_or(clock::local_text(clock::now(), clock::DAY_PATTERN)));
    one.stats().started_at = stats.started_at;
    one.execute();
    Stats& result = one.stats().finish();
    log->info("{}", result.summary());
    if (result.stopped) {
        log->info("The backup was stopped by the user before it finished.");
    }
    return {std::move(result), std::move(check)};
}

}  // namespace backup_engine
}  // namespace strandkeep
