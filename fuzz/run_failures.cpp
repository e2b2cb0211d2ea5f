// Any text in the history's failures column: reading it never throws or crashes, and a list
// the program writes itself reads back as the same entries.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "runs/job_store.h"

using namespace strandkeep;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RunRecord row;
    row.failures = std::string(reinterpret_cast<const char*>(data), size);
    const auto pairs = JobStore::failures_of(row);
    if (pairs.empty() || pairs.size() > static_cast<std::size_t>(job_store::MAX_FAILURES_KEPT)) {
        return 0;
    }
    row.failures = job_store::_failures_text(pairs);
    if (JobStore::failures_of(row) != pairs) {
        __builtin_trap();
    }
    return 0;
}
