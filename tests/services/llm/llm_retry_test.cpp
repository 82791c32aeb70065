#include "services/llm/llm_retry.hpp"

#include <gtest/gtest.h>

#include <string>

namespace smoke {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

struct StatusCase {
    int status;
    std::string should_retry;
    bool retry;
};

TEST(LlmRetryTest, RetryableStatuses) {
    const StatusCase cases[] = {
        {400, "", false},     {401, "", false},      {403, "", false},      {404, "", false},
        {413, "", false},     {422, "", false},      {408, "", true},       {409, "", true},
        {429, "", true},      {500, "", true},       {502, "", true},       {503, "", true},
        {529, "", true},
        // The server's own verdict wins either way.
        {400, "true", true},  {529, "false", false}, {429, "false", false},
        // Anything else in the header is no verdict.
        {500, "maybe", true}, {400, "TRUE", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_retryable_status(c.status, c.should_retry), c.retry)
            << c.status << " x-should-retry='" << c.should_retry << "'";
}

struct RetryAfterCase {
    std::string retry_after_ms;
    std::string retry_after;
    std::optional<milliseconds> expected;
};

TEST(LlmRetryTest, ParsesRetryAfterHeaders) {
    // 2015-10-21 07:28:00 UTC
    const auto now = std::chrono::sys_days{std::chrono::year{2015} / 10 / 21} + 7h + 28min;
    const RetryAfterCase cases[] = {
        {"20", "", 20ms},
        {"1.5", "", 2ms},
        {" 40 ", "", 40ms},
        {"", "3", 3000ms},
        {"", "0.25", 250ms},
        // Milliseconds take precedence over seconds.
        {"15", "9", 15ms},
        // An unreadable milliseconds header leaves the seconds one.
        {"soon", "2", 2000ms},
        {"", "Wed, 21 Oct 2015 07:28:10 GMT", 10000ms},
        {"", "21 Oct 2015 07:29:00 GMT", 60000ms},
        // A date in the past is read; the schedule then ignores it.
        {"", "Wed, 21 Oct 2015 07:27:55 GMT", -5000ms},
        {"", "", std::nullopt},
        {"", "later", std::nullopt},
        {"", "inf", std::nullopt},
        {"", "0x10", std::nullopt},
        {"", "Wed, 32 Oct 2015 07:28:10 GMT", std::nullopt},
        {"", "Wed, 21 Foo 2015 07:28:10 GMT", std::nullopt},
        {"", "Wed, 21 Oct 2015 07:28:10 CET", std::nullopt},
        {"", "Wed, 21 Oct 2015 7:28:10 GMT", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_retry_after(c.retry_after_ms, c.retry_after, now);
        EXPECT_EQ(got, c.expected) << "retry-after-ms='" << c.retry_after_ms << "' retry-after='" << c.retry_after
                                   << "'";
    }
}

struct DelayCase {
    int retries_done;
    std::optional<milliseconds> retry_after;
    double jitter;
    milliseconds expected;
};

TEST(LlmRetryTest, BackOffSchedule) {
    const RetryPolicy policy;  // 0.5 s doubling, capped at 8 s, server waits up to 60 s
    const DelayCase cases[] = {
        {0, std::nullopt, 0.0, 500ms},
        {1, std::nullopt, 0.0, 1000ms},
        {2, std::nullopt, 0.0, 2000ms},
        {4, std::nullopt, 0.0, 8000ms},
        {5, std::nullopt, 0.0, 8000ms},
        {1000, std::nullopt, 0.0, 8000ms},
        // Jitter shortens by up to a quarter, never lengthens.
        {0, std::nullopt, 0.5, 438ms},
        {1, std::nullopt, 0.999, 750ms},
        {5, std::nullopt, 0.5, 7000ms},
        // A reasonable server wait is taken as it is, without jitter.
        {0, 20ms, 0.9, 20ms},
        {2, 60000ms, 0.0, 60000ms},
        // Beyond a minute, zero or in the past: the back-off applies.
        {0, 60001ms, 0.0, 500ms},
        {1, 0ms, 0.0, 1000ms},
        {0, -5000ms, 0.0, 500ms},
    };
    for (const auto& c : cases)
        EXPECT_EQ(retry_delay(policy, c.retries_done, c.retry_after, c.jitter), c.expected)
            << "retries_done=" << c.retries_done << " jitter=" << c.jitter;
}

TEST(LlmRetryTest, BackOffFollowsThePolicy) {
    RetryPolicy policy;
    policy.initial_delay = 10ms;
    policy.max_delay = 40ms;
    policy.max_retry_after = 100ms;
    EXPECT_EQ(retry_delay(policy, 0, std::nullopt, 0.0), 10ms);
    EXPECT_EQ(retry_delay(policy, 1, std::nullopt, 0.0), 20ms);
    EXPECT_EQ(retry_delay(policy, 3, std::nullopt, 0.0), 40ms);
    EXPECT_EQ(retry_delay(policy, 0, 100ms, 0.0), 100ms);
    EXPECT_EQ(retry_delay(policy, 0, 101ms, 0.0), 10ms);
}

}  // namespace
}  // namespace smoke
