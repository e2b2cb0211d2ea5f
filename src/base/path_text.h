// Turns file-system paths into UTF-8 text and back, and compares path components as the system
// does. Every place that shows, logs or stores a path goes through this pair, so that Windows
// (UTF-16 paths) and Linux (byte paths) agree.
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

// Whether two path components name the same entry: without regard to case on Windows (the
// file system's ordinal rule), exactly elsewhere.
bool same_component(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace strandkeep::path_text
