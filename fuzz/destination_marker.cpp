// Any bytes at a destination's marker file: reading them never throws or crashes, and checking
// the destination against a job gives one of its results. The marker is read from a real file
// (the module reads the file itself), kept in one folder for the whole run.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/destination.h"

using namespace strandkeep;

namespace {

const std::filesystem::path& destination_folder() {
    static const std::filesystem::path folder = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "strandkeep-fuzz-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        std::atexit([] { std::filesystem::remove_all(destination_folder()); });
        return std::filesystem::path(pattern);
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& root = destination_folder();
    {
        std::ofstream marker(destination::marker_path(root), std::ios::binary | std::ios::trunc);
        marker.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const auto marker = destination::read_marker(root);
    if (marker && !marker->is_object()) {
        __builtin_trap();
    }
    const destination::Result result = destination::verify(root, "job-0123456789ab");
    if (!marker && result.code != destination::Code::no_marker) {
        __builtin_trap();
    }
    (void)result.text();
    return 0;
}
