// The swap: puts a verified new executable in place of the running one inside its folder,
// starts it, waits for the new version to show that it started, and rolls everything back when a
// step fails or the new version stays silent; the previous version is kept as "<exe>.old" until
// the next start removes it.
// On POSIX the executable's path never lacks a file: "<exe>.old" is made a hard link to it and
// the new file is renamed over it in one step. Windows cannot replace a running program's file,
// so there the running file is renamed away first and the new one takes its name at once: a
// crash between those two renames leaves no file at the executable's path (the previous version
// is still there as "<exe>.old"). Every step is flushed to the device on both systems.
// Thread-safety: no shared state. apply_and_restart runs on the one update thread,
// cleanup_old on the GUI thread at start-up, announce_start on the main thread at start-up, the
// others on any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "update/update_check.h"

namespace strandkeep::update_swap {

// Set in the environment of a version started by an update, so that its start-up waits for the
// old process to release the single-instance lock instead of reporting "already running".
inline constexpr const char* SUCCESSOR_ENV = "STRANDKEEP_UPDATE_SUCCESSOR";

// Why a development run (not the packaged build) neither replaces itself nor downloads an update.
inline constexpr const char* RUN_FROM_SOURCE_TEXT =
    "Automatic replacement is not supported when running from source.";

// Set in the environment of a version started by an update: the path of a file that its
// predecessor made for the hand-over. The new version removes it as its sign of life
// (`announce_start`), just before it waits for the single-instance lock.
inline constexpr const char* HANDOVER_ENV = "STRANDKEEP_UPDATE_HANDOVER";

// How long the old version waits for the new one's sign of life before putting itself back.
inline constexpr std::chrono::milliseconds HANDOVER_TIMEOUT{std::chrono::seconds(30)};

// What the log says, and the error carries, when the new version showed no sign of life.
inline constexpr const char* NOT_STARTED_TEXT =
    "The new version did not start; the previous version was put back.";

// The swap's time-outs; tests set them short.
struct SwapOptions {
    std::chrono::milliseconds handover_timeout = HANDOVER_TIMEOUT;
};

// The new version was started but ended, or stayed silent, before its sign of life: it has been
// ended and the previous version is back at the executable's path.
class NewVersionDidNotStart : public update_check::UpdateError {
  public:
    NewVersionDidNotStart() : update_check::UpdateError(NOT_STARTED_TEXT) {}
};

// Absolute path of the running executable.
std::filesystem::path current_exe();

// Packaged build only: deletes the previous version's "<exe>.old" if it is there; a failure is
// logged at debug level and the next start tries again.
void cleanup_old();

// Swaps the verified file in for the running executable (the running one is kept as
// "<exe>.old"), starts it and waits, at most options.handover_timeout, for its sign of life.
// After true the caller must end the process soon: the new version waits for its lock.
// Throws NewVersionDidNotStart when the new version ended or stayed silent (it is ended, and the
// previous version put back), update_check::UpdateError after putting everything back for any
// other failed step; keeping the running executable as "<exe>.old" (nothing done yet but the
// removal of an older ".old") and a failed roll-back rename throw
// std::filesystem::filesystem_error instead. A development run always refuses.
bool apply_and_restart(const std::filesystem::path& new_file, const SwapOptions& options = {});

// In a version started by an update (HANDOVER_ENV set): gives its predecessor the sign of life
// and takes the variable out of its own environment. Does nothing otherwise; a failure is logged
// (the predecessor then puts itself back and this copy finds the lock held).
void announce_start();

// The environment for the new process: the current one without the variables a self-unpacking
// package sets for its children, with the user's own library paths restored from their
// "<NAME>_ORIG" copies.
using Environment = std::vector<std::pair<std::string, std::string>>;
Environment _clean_child_env();

}  // namespace strandkeep::update_swap
