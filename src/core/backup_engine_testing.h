// Test-only failure points of backup_engine, for what real folders cannot produce: a size
// mismatch after a copy and a failed rename. Included by the engine and its tests only; in the
// program the points stay empty.
// Thread-safety: set and reset by a test while no run is going on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

namespace strandkeep::backup_engine::detail {

struct FailurePoints {
    // Given the temporary file and its real size after a copy, the size to check instead.
    std::function<std::int64_t(const std::filesystem::path& temp, std::int64_t size)> temp_size;
    // Given the two paths of a rename (a copy's final rename, an archive move), an errno value
    // to fail it with, or 0 to let it run.
    std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename_error;
};

FailurePoints& failure_points();

// Empties the failure points when the scope ends, however a test leaves it.
class FailurePointsReset {
public:
    FailurePointsReset() = default;
    ~FailurePointsReset() { failure_points() = {}; }
    FailurePointsReset(const FailurePointsReset&) = delete;
    FailurePointsReset& operator=(const FailurePointsReset&) = delete;
};

}  // namespace strandkeep::backup_engine::detail
