// The current user's registry (HKEY_CURRENT_USER), Windows only: the per-user values that the
// program and its installer share (the Run value that starts it with Windows, the installer's
// Apps & features entry). Every registry call of the program goes through here.
// No shared state: any thread may call it.
#pragma once

#ifdef _WIN32

#include <optional>
#include <string>

namespace strandkeep::user_registry {

// A Win32 error code of the registry functions (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ...).
using Status = long;

// Whether HKEY_CURRENT_USER\`key` exists and can be read: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND when
// it is missing, or the reason it cannot be opened.
Status key_status(const std::wstring& key);

// The text value `name` of HKEY_CURRENT_USER\`key` (REG_SZ or REG_EXPAND_SZ, unexpanded, without
// its terminating zeros); nothing when the key or the value is missing or not text, with the
// reason in `status` when given.
std::optional<std::wstring> read_text(const std::wstring& key, const std::wstring& name, Status* status = nullptr);

// Writes the REG_SZ value `name` of HKEY_CURRENT_USER\`key`, creating the key when `create_key`
// is set (otherwise a missing key gives ERROR_FILE_NOT_FOUND).
Status write_text(const std::wstring& key, const std::wstring& name, const std::wstring& value, bool create_key);

// Deletes the value `name`; a missing key or value counts as done (ERROR_SUCCESS).
Status delete_value(const std::wstring& key, const std::wstring& name);

// The system's description of a registry error code ("Access is denied.").
std::string error_text(Status status);

}  // namespace strandkeep::user_registry

#endif
