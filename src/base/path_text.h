// Turns file-system paths into UTF-8 text and back. Every place that shows, logs or stores a
// path goes through this pair, so that Windows (UTF-16 paths) and Linux (byte paths) agree.
// Thread-safe: pure functions.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace strandkeep::path_text {

// The path as UTF-8 text.
std::string to_text(const std::filesystem::path& path);

// The path that UTF-8 text names.
std::filesystem::path from_text(std::string_view utf8);

}  // namespace strandkeep::path_text
