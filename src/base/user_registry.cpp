/*
 * Reads, writes and deletes text values under HKEY_CURRENT_USER and turns the resulting codes into
 * messages. The four functions that touch the registry open the key anew on each call, asking only
 * for the query or the set right, and leave closing it to a KeyHolder on whichever path they
 * return. Failures come back as Win32 codes, which error_text can render as UTF-8.
 */
#include "base/user_registry.h"

#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>

#include "base/path_text.h"

namespace strandkeep::user_registry {
namespace {

// Closes a registry key when it goes out of scope.
struct KeyHolder {
    HKEY key = nullptr;
    ~KeyHolder() {
        if (key) {
            RegCloseKey(key);
        }
    }
};

}  // namespace

Status key_status(const std::wstring& key) {
    KeyHolder holder;
    return RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_QUERY_VALUE, &holder.key);
}

std::optional<std::wstring> read_text(const std::wstring& key, const std::wstring& name, Status* status) {
    Status ignored = ERROR_SUCCESS;
    // Binding to a local when the caller passes no pointer lets the code below store every outcome
    // without testing for null.
    Status& result = status ? *status : ignored;
    KeyHolder holder;
    result = RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_QUERY_VALUE, &holder.key);
    if (result != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::wstring data(260, L'\0');
    for (;;) {
        DWORD type = 0;
        DWORD size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        result = RegQueryValueExW(holder.key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                                  &size);
        if (result == ERROR_MORE_DATA) {
            // Here size holds the bytes needed: 1000 bytes give 501 characters, one to spare. The
            // loop asks again rather than once more, since the value may grow between two calls.
            data.resize(size / sizeof(wchar_t) + 1);
            continue;
        }
        if (result != ERROR_SUCCESS) {
            return std::nullopt;
        }
        if (type != REG_SZ && type != REG_EXPAND_SZ) {
            result = ERROR_INVALID_DATATYPE;
            return std::nullopt;
        }
        // The stored data may or may not carry its terminating zeros.
        data.resize(size / sizeof(wchar_t));
        while (!data.empty() && data.back() == L'\0') {
            data.pop_back();
        }
        return data;
    }
}

Status write_text(const std::wstring& key, const std::wstring& name, const std::wstring& value, bool create_key) {
    KeyHolder holder;
    // Creating also opens a key that already exists, so both branches end with a handle that may
    // set values.
    const LONG opened = create_key ? RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr,
                                                     REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &holder.key,
                                                     nullptr)
                                   : RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_SET_VALUE, &holder.key);
    if (opened != ERROR_SUCCESS) {
        return opened;
    }
    // The registry counts bytes and expects the terminating zero included: "abc" is stored as (3 +
    // 1) * 2 = 8 bytes.
    return RegSetValueExW(holder.key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

Status delete_value(const std::wstring& key, const std::wstring& name) {
    KeyHolder holder;
    LONG status = RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_SET_VALUE, &holder.key);
    if (status == ERROR_FILE_NOT_FOUND) {
        return ERROR_SUCCESS;  // no key, so no value
    }
    if (status != ERROR_SUCCESS) {
        return status;
    }
    status = RegDeleteValueW(holder.key, name.c_str());
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

std::string error_text(Status status) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system stores a pointer to its own memory in buffer, hence the cast
    // and the LocalFree below. IGNORE_INSERTS is needed because no arguments are passed for
    // placeholders in a message.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(status), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = length ? std::wstring(buffer, length) : L"Windows error " + std::to_wstring(status);
    if (buffer) {
        LocalFree(buffer);
    }
    // System messages usually end in a line break, which would split a log line.
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
        text.pop_back();
    }
    return path_text::to_text(std::filesystem::path(text));
}

}  // namespace strandkeep::user_registry

#endif
