// The one way the program writes its JSON documents (settings file, destination marker):
// UTF-8 without byte-order mark, two-space indentation, characters outside ASCII as they are,
// members in the document's order, the system's line breaks, one final line break; written to
// the path followed by ".tmp" and renamed over the real file in one atomic step.
// Thread-safe: the program's writers take turns, so two writers of the same path race only on
// who replaces last (a writer in another process is not held back).
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace strandkeep::json_file {

// The document's text in the file format above.
std::string to_text(const nlohmann::ordered_json& document);

// Writes `document` to path + ".tmp" (created afresh: a file or link already there is removed,
// never written through) and renames it over `path`.
// Throws std::filesystem::filesystem_error (system text and path) on failure; the old file is
// then untouched and the ".tmp" file may stay behind. Data is not forced to the device.
void atomic_write(const std::filesystem::path& path, const nlohmann::ordered_json& document);

}  // namespace strandkeep::json_file
