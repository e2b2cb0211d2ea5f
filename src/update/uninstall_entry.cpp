#include "update/uninstall_entry.h"

#include "base/file_io.h"
#include "base/logging.h"
#include "base/path_text.h"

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
// Closes a registry key when it goes out of scope.
struct KeyHolder {
    HKEY key = nullptr;
    ~KeyHolder() {
        if (key) {
            RegCloseKey(key);
        }
    }
};

std::wstring wide(std::string_view utf8) { return path_text::from_text(utf8).wstring(); }

// A text value, or nothing when it is missing or not text.
bool read_text(HKEY key, const wchar_t* name, std::wstring& text) {
    std::wstring data(260, L'\0');
    for (;;) {
        DWORD type = 0;
        DWORD size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        const LONG status =
            RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
        if (status == ERROR_MORE_DATA) {
            data.resize(size / sizeof(wchar_t) + 1);
            continue;
        }
        if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
            return false;
        }
        data.resize(size / sizeof(wchar_t));
        while (!data.empty() && data.back() == L'\0') {
            data.pop_back();
        }
        text = data;
        return true;
    }
}

// A folder as the installer writes it ($INSTDIR never ends in a separator), for comparison.
std::wstring folder_text(std::wstring text) {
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
    KeyHolder holder;
    LONG status = RegOpenKeyExW(HKEY_CURRENT_USER, wide(key).c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                                &holder.key);
    if (status == ERROR_FILE_NOT_FOUND) {
        return Outcome::no_entry;
    }
    if (status != ERROR_SUCCESS) {
        log()->debug("Cannot open HKEY_CURRENT_USER\\{} (Windows error {}).", key, status);
        return Outcome::failed;
    }
    std::wstring location;
    if (!read_text(holder.key, L"InstallLocation", location) ||
        !same_folder(location, folder.lexically_normal().wstring())) {
        return Outcome::other_folder;
    }
    const std::wstring wanted = wide(version);
    std::wstring current;
    if (read_text(holder.key, L"DisplayVersion", current) && current == wanted) {
        return Outcome::up_to_date;
    }
    status = RegSetValueExW(holder.key, L"DisplayVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>(wanted.c_str()),
                            static_cast<DWORD>((wanted.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) {
        log()->debug("Cannot write DisplayVersion in HKEY_CURRENT_USER\\{} (Windows error {}).", key, status);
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
