#pragma once
// When and how long to wait before trying an LLM request again. Pure decisions, no I/O, so the
// schedule can be checked case by case; the client does the waiting.
#include <chrono>
#include <optional>
#include <string_view>

namespace smoke {

struct RetryPolicy {
    // Retries after the first attempt: three attempts in all.
    int max_retries = 2;
    // First back-off; it doubles with each retry up to max_delay.
    std::chrono::milliseconds initial_delay{500};
    std::chrono::milliseconds max_delay{8000};
    // A wait the server asks for is honoured when it is positive and at most this long.
    std::chrono::milliseconds max_retry_after{std::chrono::seconds(60)};
};

// Whether an error answer is worth another attempt: the server's own `x-should-retry` verdict
// ("true"/"false", empty when absent) first, then 408, 409, 429 and 5xx.
bool is_retryable_status(int status, std::string_view should_retry) noexcept;

// The wait the server asks for: `retry-after-ms` (milliseconds), else `retry-after` in seconds or
// as an HTTP date measured from `now`. Empty when neither header holds a readable value. The
// result may be zero or negative (a date in the past); retry_delay decides whether to heed it.
std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view retry_after_ms,
                                                           std::string_view retry_after,
                                                           std::chrono::system_clock::time_point now);

// The wait before the next attempt, after `retries_done` retries (0 before the first retry).
// A reasonable server-requested wait wins; otherwise initial_delay * 2^retries_done, capped at
// max_delay, shortened by up to a quarter by `jitter` (a draw in [0, 1)) so that many clients
// told off at once do not come back in step.
std::chrono::milliseconds retry_delay(const RetryPolicy& policy, int retries_done,
                                      std::optional<std::chrono::milliseconds> retry_after,
                                      double jitter) noexcept;

}  // namespace smoke
