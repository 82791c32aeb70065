/*
 * Decides whether a failed request deserves another attempt and how long to wait before it. The
 * caller asks is_retryable_status first, turns the response headers into a duration with
 * parse_retry_after, and passes that to retry_delay, which uses it or falls back to exponential
 * back-off. The current time and the random draw come in as arguments, so equal inputs give equal
 * results. Header text that cannot be read counts as absent.
 */
#include "services/llm/llm_retry.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>

namespace smoke {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A plain decimal number, the whole text; no "inf", "nan" or hex.
std::optional<double> parse_number(std::string_view s) {
    s = trim(s);
    if (s.empty()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::fixed);
    // The fixed format stops at an exponent, so "1e3" leaves "e3" unread and is refused.
    // from_chars does accept "inf" and "nan", which is why the value must be finite.
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Always base 10, so "08" is 8. Trailing characters and values too large for an int give nullopt.
std::optional<int> parse_int(std::string_view s) {
    int value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT"; the week day may be left out.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view s) {
    s = trim(s);
    if (auto comma = s.find(','); comma != std::string_view::npos) s = trim(s.substr(comma + 1));
    // Fields: day, month, year, time, zone.
    std::array<std::string_view, 5> f;
    // The rest keeps its leading space, which the next trim removes, so a run of blanks separates
    // like one. Once the text is used up, the remaining fields stay empty.
    for (auto& field : f) {
        s = trim(s);
        auto space = s.find(' ');
        field = s.substr(0, space);
        s = space == std::string_view::npos ? std::string_view{} : s.substr(space);
    }
    // Text left over means more than five fields, an empty last field means fewer.
    if (!trim(s).empty() || f[4].empty()) return std::nullopt;
    if (f[4] != "GMT" && f[4] != "UTC") return std::nullopt;

    static constexpr std::array<std::string_view, 12> months = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto month = std::find(months.begin(), months.end(), f[1]);
    auto day = parse_int(f[0]);
    auto year = parse_int(f[2]);
    // The length is tested before the colons, so the indexes stay inside the field.
    if (month == months.end() || !day || !year || f[3].size() != 8 || f[3][2] != ':' || f[3][5] != ':')
        return std::nullopt;
    auto hh = parse_int(f[3].substr(0, 2));
    auto mm = parse_int(f[3].substr(3, 2));
    auto ss = parse_int(f[3].substr(6, 2));
    // Second 60 is let through for leap seconds.
    if (!hh || !mm || !ss || *hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;

    using namespace std::chrono;
    year_month_day date{std::chrono::year{*year},
                        std::chrono::month{static_cast<unsigned>(month - months.begin() + 1)},
                        std::chrono::day{static_cast<unsigned>(*day)}};
    // Refuses days the month does not have, such as 30 Feb.
    if (!date.ok()) return std::nullopt;
    return sys_days{date} + hours{*hh} + minutes{*mm} + seconds{*ss};
}

}  // namespace

bool is_retryable_status(int status, std::string_view should_retry) noexcept {
    if (should_retry == "true") return true;
    if (should_retry == "false") return false;
    return status == 408 || status == 409 || status == 429 || status >= 500;
}

// The millisecond header wins, then seconds, then a date. "1.5" seconds gives 1500 ms; a date
// already past gives a negative duration, which retry_delay ignores.
std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view retry_after_ms,
                                                           std::string_view retry_after,
                                                           std::chrono::system_clock::time_point now) {
    using std::chrono::milliseconds;
    if (auto ms = parse_number(retry_after_ms)) return milliseconds(std::llround(*ms));
    if (auto seconds = parse_number(retry_after)) return milliseconds(std::llround(*seconds * 1000.0));
    if (auto when = parse_http_date(retry_after))
        return std::chrono::duration_cast<milliseconds>(*when - now);
    return std::nullopt;
}

std::chrono::milliseconds retry_delay(const RetryPolicy& policy, int retries_done,
                                      std::optional<std::chrono::milliseconds> retry_after,
                                      double jitter) noexcept {
    using std::chrono::milliseconds;
    // A server's wait is used exactly, without jitter. One that is zero, negative or above the
    // limit is dropped, not shortened.
    if (retry_after && retry_after->count() > 0 && *retry_after <= policy.max_retry_after) return *retry_after;

    const int doublings = std::clamp(retries_done, 0, 30);
    const double grown = static_cast<double>(policy.initial_delay.count()) * std::ldexp(1.0, doublings);
    const double capped = std::min(grown, static_cast<double>(policy.max_delay.count()));
    // Jitter only shortens the wait, by a quarter at most. With an initial delay of 500 ms, two
    // retries done and a higher cap, 500 * 4 = 2000 ms becomes 1500 to 2000 ms.
    const double wait = capped * (1.0 - 0.25 * std::clamp(jitter, 0.0, 1.0));
    return milliseconds(std::max(0LL, std::llround(wait)));
}

}  // namespace smoke
