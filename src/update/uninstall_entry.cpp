/*
 * Keeps the version shown in the per-user uninstall entry in step with the running program. The
 * call without arguments finds the executable's folder and hands it to the overload that works on
 * the registry. On Windows that one writes only after the entry is found, its recorded folder
 * matches and its version differs; each earlier exit has its own `Outcome`. Elsewhere it touches
 * nothing and reports `no_entry`.
 */
#include "update/uninstall_entry.h"

#include "base/file_io.h"
#include "base/logging.h"
#include "base/path_text.h"
#include "base/user_registry.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace strandkeep::uninstall_entry {
namespace fs = std::filesystem;
namespace {

auto log() { return logging::get("uninstall_entry"); }

#ifdef _WIN32
std::wstring wide(std::string_view utf8) { return path_text::from_text(utf8).wstring(); }

// A folder as the installer writes it ($INSTDIR never ends in a separator), for comparison.
std::wstring folder_text(std::wstring text) {
    // Stops at three characters so that a drive root keeps its separator: "C:\Apps\" becomes
    // "C:\Apps", but "C:\" stays, since "C:" alone means the current folder of that drive.
    while (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/')) {
        text.pop_back();
    }
    return text;
}

// Windows' own rule for file names that differ only in letter case.
bool same_folder(const std::wstring& a, const std::wstring& b) {
    const std::wstring left = folder_text(a);
    const std::wstring right = folder_text(b);
    return CompareStringOrdinal(left.c_str(), static_cast<int>(left.size()), right.c_str(),
                                static_cast<int>(right.size()), TRUE) == CSTR_EQUAL;
}
#endif

}  // namespace

Outcome refresh_display_version(const fs::path& folder, std::string_view version, const std::string& key) {
#ifdef _WIN32
    const std::wstring entry = wide(key);
    user_registry::Status status = user_registry::key_status(entry);
    if (status == ERROR_FILE_NOT_FOUND) {
        return Outcome::no_entry;
    }
    if (status != ERROR_SUCCESS) {
        log()->debug("Cannot open HKEY_CURRENT_USER\\{} ({}).", key, user_registry::error_text(status));
        return Outcome::failed;
    }
    const auto location = user_registry::read_text(entry, L"InstallLocation");
    // A copy run from another folder must not change the installed copy's entry; an entry without
    // a readable InstallLocation counts as another folder too.
    if (!location || !same_folder(*location, folder.lexically_normal().wstring())) {
        return Outcome::other_folder;
    }
    const std::wstring wanted = wide(version);
    // A missing DisplayVersion compares unequal to any text, so it is written below.
    if (user_registry::read_text(entry, L"DisplayVersion") == wanted) {
        return Outcome::up_to_date;
    }
    // Without `create_key`, an entry removed since the check above is not brought back by this
    // write.
    status = user_registry::write_text(entry, L"DisplayVersion", wanted, /*create_key=*/false);
    if (status != ERROR_SUCCESS) {
        log()->debug("Cannot write DisplayVersion in HKEY_CURRENT_USER\\{} ({}).", key,
                     user_registry::error_text(status));
        return Outcome::failed;
    }
    return Outcome::updated;
#else
    (void)folder;
    (void)version;
    (void)key;
    return Outcome::no_entry;
#endif
}

Outcome refresh_display_version() {
    const fs::path executable = file_io::executable_path();
    if (executable.empty()) {
        return Outcome::failed;
    }
    const Outcome outcome = refresh_display_version(executable.parent_path());
    if (outcome == Outcome::updated) {
        log()->info("The installed program's entry in Apps & features now shows version {}.", version::VERSION);
    }
    return outcome;
}

}  // namespace strandkeep::uninstall_entry
