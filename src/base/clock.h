// Wall-clock time for the whole program, with one seam: tests can set what `now` answers, so
// that schedules, retention cut-offs and ages are tested without waiting.
// Thread-safe: `now` may be called from any thread while a test changes the override.
#pragma once

#include <ctime>
#include <functional>
#include <string>

namespace strandkeep::clock {

// Seconds since the epoch, with fraction.
double now();

// Makes `now` answer through `source` until it is reset with an empty function. Tests only.
void set_source_for_tests(std::function<double()> source);

// Local calendar time of a moment (daylight-saving time decided by the C library).
std::tm local_time(double epoch_seconds);

// strftime of the local time of a moment, e.g. local_text(t, "%Y-%m-%d").
std::string local_text(double epoch_seconds, const char* pattern);

// The local time pattern written into JSON documents.
inline constexpr const char* JSON_TIME_PATTERN = "%Y-%m-%dT%H:%M:%S";

// The local date pattern of archive day folders.
inline constexpr const char* DAY_PATTERN = "%Y-%m-%d";

}  // namespace strandkeep::clock
