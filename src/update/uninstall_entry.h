// The installer's "Apps & features" entry: the Windows installer registers the program under the
// current user's Uninstall key with the version it installed. A self-update replaces only the
// executable, so each start brings the entry's DisplayVersion up to the running version; an entry
// that belongs to another folder (another copy of the program) is left alone, and none is ever
// created. Other systems have no such entry. No shared state: any thread may call it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "update/version.h"

namespace strandkeep::uninstall_entry {

// The entry the installer writes, under HKEY_CURRENT_USER.
inline constexpr const char* KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QuorvexStrandkeep";

enum class Outcome {
    no_entry,      // no such key (not installed by the installer, or not Windows)
    other_folder,  // the entry's InstallLocation is not the given folder
    up_to_date,    // DisplayVersion already names the version
    updated,       // DisplayVersion was written
    failed,        // the key could not be read or written (logged)
};

// Writes `version` as the entry's DisplayVersion when the entry's InstallLocation is `folder`
// (letter case and a final backslash aside). `key` is for tests.
Outcome refresh_display_version(const std::filesystem::path& folder, std::string_view version = version::VERSION,
                                 const std::string& key = KEY);

// The same for the running executable's folder; the result is logged.
Outcome refresh_display_version();

}  // namespace strandkeep::uninstall_entry
