// The update download: streams the new executable into a new temporary file readable by the
// user alone, with a size limit, verifies its SHA-256 and its file type, and leaves no file
// behind when anything fails.
// Thread-safety: no shared state; runs on the one update thread.
#pragma once

#include <cstdint>
#include <filesystem>

#include "update/update_check.h"
#include "update/update_http.h"

namespace strandkeep::update_download {

inline constexpr std::uint64_t MAX_DOWNLOAD_BYTES = 314572800;  // 300 MiB

// Downloads `info.url` into a new temporary file in the system's temporary folder, named
// "strandkeep_update_", a random part and the platform's suffix, and verifies it; ends when the
// transfer stays below options.timeouts.download_min_bytes_per_second for
// options.timeouts.download (redirects: as update_http::get says). Gives the file's path. Throws
// update_check::UpdateError, update_http::HttpError or std::filesystem::filesystem_error; the
// temporary file is gone after any failure.
std::filesystem::path download(const update_check::UpdateInfo& info,
                               const update_http::ClientOptions& options = {});

}  // namespace strandkeep::update_download
