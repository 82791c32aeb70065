#pragma once
// Time stamps and the monotonic clock.
#include <chrono>
#include <string>

namespace smoke {

// UTC ISO 8601 with microseconds; the fraction is left off when it is zero.
// With offset: "2026-01-02T03:04:05.123456+00:00"; without: "2026-01-02T03:04:05.123456".
std::string iso_utc(std::chrono::system_clock::time_point t, bool with_offset);
std::string iso_utc_now(bool with_offset);

// Local time as "YYYY-MM-DD HH:MM:SS,mmm" for console lines.
std::string local_log_time(std::chrono::system_clock::time_point t);

// Milliseconds between two monotonic readings, rounded half to even.
long long round_ms_half_even(std::chrono::steady_clock::duration d) noexcept;

}  // namespace smoke
