// The update download: streams the new executable into a new file readable by the user alone,
// next to the running executable (so that the swap is a rename within one file system), with a
// size limit, verifies its SHA-256 and its file type, and leaves no file behind when anything
// fails, when the program quits before the swap, or (at the next start) when it was killed.
// Thread-safety: `download` runs on the one update thread; the list of this process's downloads
// that `discard_downloads` empties is guarded, so that the GUI thread may call it at quit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "update/update_check.h"
#include "update/update_http.h"

namespace strandkeep::update_download {

inline constexpr std::uint64_t MAX_DOWNLOAD_BYTES = 314572800;  // 300 MiB

// A download's name: this prefix, six random letters or digits, and the platform's suffix.
inline constexpr std::string_view DOWNLOAD_PREFIX = "strandkeep_update_";

// Downloads `info.url` into a new file in `folder` (empty: the running executable's folder),
// named as DOWNLOAD_PREFIX says, and verifies it; ends when the transfer stays below
// options.timeouts.download_min_bytes_per_second for options.timeouts.download (redirects: as
// update_http::get says). Gives the file's path. Before any request: a development run refuses
// the executable's folder (it cannot replace itself), and a folder where the file cannot be
// created ends the update with an UpdateError that says how to fix it. Throws
// update_check::UpdateError, update_http::HttpError or std::filesystem::filesystem_error; the
// file is gone after any failure.
std::filesystem::path download(const update_check::UpdateInfo& info,
                               const update_http::ClientOptions& options = {},
                               const std::filesystem::path& folder = {});

// Deletes every file `download` made in this process that is still there: one finished but not
// swapped in, or one still being written (on Windows, whose open files cannot be deleted, that
// one is left to `remove_leftover_downloads` at the next start). For the program's quit.
void discard_downloads();

// Deletes the downloads in `folder` (empty: the running executable's folder, packaged build
// only) that a process ended before it could swap or delete them: regular files named as
// DOWNLOAD_PREFIX says, never a link or anything else. For the start-up, before any update
// runs; a failure is logged at debug level and the next start tries again.
void remove_leftover_downloads(const std::filesystem::path& folder = {});

// The SHA-256 of a file's content, read piece by piece, as 64 lower-case hex digits. Throws
// std::filesystem::filesystem_error when it cannot be read.
std::string file_sha256(const std::filesystem::path& path);

}  // namespace strandkeep::update_download
