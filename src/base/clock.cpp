/*
 * Gives the wall-clock time and its local calendar and text forms. The test override and its mutex
 * are the only shared state; text goes through the calendar conversion.
 */
#include "base/clock.h"

#include <chrono>
#include <cmath>
#include <mutex>

namespace strandkeep::clock {
namespace {

std::mutex source_mutex;
std::function<double()> test_source;

}  // namespace

double now() {
    {
        // Held while the override runs, so a source that calls back into this clock would lock the
        // mutex twice.
        std::lock_guard lock(source_mutex);
        if (test_source) {
            return test_source();
        }
    }
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void set_source_for_tests(std::function<double()> source) {
    std::lock_guard lock(source_mutex);
    test_source = std::move(source);
}

std::tm local_time(double epoch_seconds) {
    // Floor rounds towards the past: -0.5 becomes -1, where a plain cast would give 0.
    const std::time_t whole = static_cast<std::time_t>(std::floor(epoch_seconds));
    std::tm out{};
#ifdef _WIN32
    localtime_s(&out, &whole);
#else
    localtime_r(&whole, &out);
#endif
    return out;
}

std::string local_text(double epoch_seconds, const char* pattern) {
    const std::tm parts = local_time(epoch_seconds);
    char buffer[128];
    // A result that does not fit in 128 bytes with its terminator gives length 0, hence an empty
    // string.
    const std::size_t length = std::strftime(buffer, sizeof buffer, pattern, &parts);
    return std::string(buffer, length);
}

}  // namespace strandkeep::clock
