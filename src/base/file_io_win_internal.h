// What the two Windows files of the file-system layer share: the Win32 headers, and the turning
// of paths and error numbers into the forms the calls take and give. Windows builds only.
#pragma once

#include "base/file_io.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <system_error>

namespace strandkeep::file_io::detail {

inline std::error_code system_error(DWORD code) { return {static_cast<int>(code), std::system_category()}; }

// The wide, long-path form that every call takes.
inline std::wstring wide(const Path& path) { return long_path(path).wstring(); }

}  // namespace strandkeep::file_io::detail
