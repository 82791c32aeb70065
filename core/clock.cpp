/*
 * Formats wall-clock times as UTC or local text and rounds monotonic durations to milliseconds,
 * with the calendar fields written to a local tm so that concurrent calls share no result buffer.
 */
#include "core/clock.hpp"

#include <cmath>
#include <ctime>
#include <fmt/format.h>
#include <system_error>

namespace smoke {

std::string iso_utc(std::chrono::system_clock::time_point t, bool with_offset) {
    using namespace std::chrono;
    auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
    // Integer division rounds toward zero, so a time before 1970 with a fraction needs one second
    // less to keep that fraction positive: -1 microsecond gives secs = -1 and frac = 999999.
    auto secs = static_cast<std::time_t>(us / 1'000'000 - (us % 1'000'000 < 0 ? 1 : 0));
    long frac = static_cast<long>(us - static_cast<long long>(secs) * 1'000'000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (frac != 0) out += fmt::format(".{:06}", frac);
    if (with_offset) out += "+00:00";
    return out;
}

std::string iso_utc_now(bool with_offset) { return iso_utc(std::chrono::system_clock::now(), with_offset); }

std::string local_log_time(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    auto secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02},{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

long long round_ms_half_even(std::chrono::steady_clock::duration d) noexcept {
    // Held as a double so that the fraction survives until the rounding: 2.5 ms becomes 2 and 3.5
    // ms becomes 4.
    double ms = std::chrono::duration<double, std::milli>(d).count();
    return static_cast<long long>(std::nearbyint(ms));  // default rounding mode: half to even
}

}  // namespace smoke
