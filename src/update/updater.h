// The update client as a whole: reads the update manifest (update_check), downloads and
// verifies the new executable (update_download) over HTTPS (update_http), and swaps it in place
// of the running executable and starts it (update_swap). This header gathers their names, so
// that callers write updater::check, updater::download, updater::apply_and_restart.
// Thread-safety: as each of those modules says; check, download and apply_and_restart run on
// the one update thread, cleanup_old and remove_leftover_downloads on the GUI thread at start-up,
// discard_downloads on the GUI thread at quit.
#pragma once

#include "update/update_check.h"
#include "update/update_download.h"
#include "update/update_http.h"
#include "update/update_swap.h"

namespace strandkeep::updater {

using update_http::ClientOptions;
using update_http::DOWNLOAD_CHUNK_BYTES;
using update_http::DOWNLOAD_MIN_BYTES_PER_SECOND;
using update_http::DOWNLOAD_TIMEOUT_SECONDS;
using update_http::HttpError;
using update_http::MANIFEST_TIMEOUT_SECONDS;
using update_http::MANIFEST_TOTAL_SECONDS;
using update_http::MAX_REDIRECTS;
using update_http::Timeouts;
using update_http::CANCELLED_CODE;
using update_http::Transfer;

using update_check::check;
using update_check::MAX_MANIFEST_BYTES;
using update_check::MAX_MANIFEST_DEPTH;
using update_check::platform_key;
using update_check::UpdateError;
using update_check::UpdateInfo;

using update_download::discard_downloads;
using update_download::download;
using update_download::DOWNLOAD_PREFIX;
using update_download::file_sha256;
using update_download::MAX_DOWNLOAD_BYTES;
using update_download::remove_leftover_downloads;

using update_swap::_clean_child_env;
using update_swap::apply_and_restart;
using update_swap::cleanup_old;
using update_swap::current_exe;
using update_swap::Environment;
using update_swap::RUN_FROM_SOURCE_TEXT;
using update_swap::announce_start;
using update_swap::HANDOVER_ENV;
using update_swap::HANDOVER_TIMEOUT;
using update_swap::NewVersionDidNotStart;
using update_swap::NOT_STARTED_TEXT;
using update_swap::SUCCESSOR_ENV;
using update_swap::SwapOptions;

}  // namespace strandkeep::updater
