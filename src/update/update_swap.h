// The swap: puts a verified new executable in place of the running one with two renames inside
// its folder, starts it, and rolls everything back when a step fails; the previous version is
// kept as "<exe>.old" until the next start removes it.
// Thread-safety: no shared state. apply_and_restart runs on the one update thread,
// cleanup_old on the GUI thread at start-up, the others on any thread.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace strandkeep::update_swap {

// Set in the environment of a version started by an update, so that its start-up waits for the
// old process to release the single-instance lock instead of reporting "already running".
inline constexpr const char* SUCCESSOR_ENV = "STRANDKEEP_UPDATE_SUCCESSOR";

// Why a development run (not the packaged build) neither replaces itself nor downloads an update.
inline constexpr const char* RUN_FROM_SOURCE_TEXT =
    "Automatic replacement is not supported when running from source.";

// Absolute path of the running executable.
std::filesystem::path current_exe();

// Packaged build only: deletes the previous version's "<exe>.old" if it is there; a failure is
// logged at debug level and the next start tries again.
void cleanup_old();

// Swaps the verified file in for the running executable (the running one is kept as
// "<exe>.old") and starts it. After true the caller must end the process at once.
// Throws update_check::UpdateError after putting everything back; the rename of the running
// executable (nothing done yet but the removal of an older ".old") and a failed roll-back rename
// throw std::filesystem::filesystem_error instead. A development run always refuses.
bool apply_and_restart(const std::filesystem::path& new_file);

// The environment for the new process: the current one without the variables a self-unpacking
// package sets for its children, with the user's own library paths restored from their
// "<NAME>_ORIG" copies.
using Environment = std::vector<std::pair<std::string, std::string>>;
Environment _clean_child_env();

}  // namespace strandkeep::update_swap
