/*
 * On Windows, text passes through char8_t strings so that the path class converts between UTF-8
 * and UTF-16; elsewhere the bytes go through unchanged.
 */
#include "base/path_text.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace strandkeep::path_text {

std::string to_text(const std::filesystem::path& path) {
#ifdef _WIN32
    const std::u8string utf8 = path.u8string();
    return std::string(utf8.begin(), utf8.end());
#else
    return path.string();
#endif
}

std::filesystem::path from_text(std::string_view utf8) {
#ifdef _WIN32
    // A plain char string would be read in the system's code page here; char8_t marks the bytes as
    // UTF-8.
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
#else
    return std::filesystem::path(std::string(utf8));
#endif
}

bool same_component(const std::filesystem::path& a, const std::filesystem::path& b) {
#ifdef _WIN32
    const std::wstring& x = a.native();
    const std::wstring& y = b.native();
    // TRUE ignores case, so "Docs" matches "docs"; a failed call returns 0 and counts as
    // different.
    return CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(), static_cast<int>(y.size()),
                                TRUE) == CSTR_EQUAL;
#else
    return a == b;
#endif
}

}  // namespace strandkeep::path_text
