// What the two POSIX files of the file-system layer share: names of entries as the *at calls
// take them, and the exclusive creation of a file inside an open folder. POSIX builds only.
#pragma once

#include <climits>
#include <cstring>
#include <string_view>
#include <system_error>

#include "base/file_io.h"

namespace strandkeep::file_io::detail {

// A name inside a folder as the C string the *at calls need, without allocating.
class EntryName {
public:
    explicit EntryName(std::string_view name) : ok_(name.size() <= NAME_MAX) {
        if (ok_) {
            std::memcpy(text_, name.data(), name.size());
            text_[name.size()] = '\0';
        }
    }
    bool ok() const { return ok_; }
    const char* c_str() const { return text_; }

private:
    bool ok_;
    char text_[NAME_MAX + 1];
};

// Creates `name` relative to the folder `parent_fd` (AT_FDCWD for a path) only if nothing is
// there, never through a link, with the permission bits `mode` (less the umask). With
// `replace_existing` a leftover there, or a link, is deleted once (the link, not its target) and
// the creation tried again; what cannot be deleted (a folder) is the reason the creation failed.
// Returns the descriptor, or -1 with `error` set.
int create_exclusive_at(int parent_fd, const char* name, std::error_code& error, bool replace_existing,
                        unsigned mode);

// The error of an entry name or folder that the *at calls cannot take: a closed folder, or a
// name longer than NAME_MAX.
inline std::error_code unusable(bool folder_ok) {
    return std::make_error_code(folder_ok ? std::errc::filename_too_long : std::errc::bad_file_descriptor);
}

}  // namespace strandkeep::file_io::detail
