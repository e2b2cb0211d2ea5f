// Small file services that several modules share: the running executable's path, writing a
// whole file through a descriptor no child process inherits, and replacing one file by another
// in one atomic step. Thread-safe: no state.
#pragma once

#include <filesystem>
#include <string>

namespace strandkeep::file_io {

// The absolute path of the running executable, or an empty path when the system cannot say.
std::filesystem::path executable_path();

// The absolute, normalised form of a path: "." and ".." resolved, repeated separators collapsed;
// relative paths are taken from the current folder. On Windows this is the system's own rule
// (GetFullPathNameW), which keeps network paths (\\server\share) and long-path prefixes intact;
// elsewhere std::filesystem's absolute and lexical normalisation. A trailing separator is kept.
std::filesystem::path full_path(const std::filesystem::path& path);

// Writes `bytes` as the whole content of `path` (created or truncated). Throws
// std::filesystem::filesystem_error (system text and path) on failure.
void write_whole_file(const std::filesystem::path& path, const std::string& bytes);

// Replaces `to` by `from` in one step (an existing `to` is replaced). Throws on failure.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace strandkeep::file_io
