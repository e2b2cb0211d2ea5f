// One running copy of the program per user session.
//
// Windows: the named mutex "Local\QuorvexStrandkeep" (one per session).
// Linux: an exclusive flock on "QuorvexStrandkeep.lock" in the user's cache folder
// ($XDG_CACHE_HOME, or ~/.cache when that is unset or empty).
// Other systems: no lock.
//
// The lock, once taken, is held for the life of the process and released by the operating
// system when the process ends (a crash included), so a stale lock never blocks a start.
// Called on the main thread at start-up only.
#pragma once

#include <chrono>

namespace strandkeep::single_instance {

// The lock's name on every system.
inline constexpr const char* NAME = "QuorvexStrandkeep";

// True when this process may go on (it holds the lock now, or no lock could be set up);
// false when another copy already runs.
bool acquire();

// `acquire`, tried again every `step` until it succeeds or `limit` has passed. For a copy
// started by an update while its predecessor still holds the lock for a few seconds.
bool acquire_waiting(std::chrono::milliseconds limit = std::chrono::seconds(10),
                     std::chrono::milliseconds step = std::chrono::milliseconds(200));

#ifdef _WIN32
bool _acquire_windows();
#else
// On Linux, any error of the operating system while creating the cache folder, opening the
// lock file or locking it counts as "another copy runs" (false); any other failure lets the
// program run without the lock (true).
bool _acquire_posix();
#endif

}  // namespace strandkeep::single_instance
