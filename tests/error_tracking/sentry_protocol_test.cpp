// The error-tracking wire protocol: DSNs, the auth header, envelopes as the service reads them, and
// the rate limits it announces.
#include "error_tracking/sentry_protocol.hpp"

#include <gtest/gtest.h>

#include "testing/fake_sentry.hpp"

namespace {

using namespace smoke;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct GoodDsn {
    const char* dsn;
    const char* envelope_url;
    const char* public_key;
    const char* secret_key;
    const char* public_text;
};

TEST(SentryDsn, ParsesTheUsualForms) {
    const GoodDsn cases[] = {
        {"https://abc@o1.ingest.example.io/42", "https://o1.ingest.example.io/api/42/envelope/", "abc", "",
         "https://abc@o1.ingest.example.io/42"},
        {"http://abc:s3cret@127.0.0.1:9000/7", "http://127.0.0.1:9000/api/7/envelope/", "abc", "s3cret",
         "http://abc@127.0.0.1:9000/7"},
        {"https://abc@sentry.example/prefix/deeper/12/", "https://sentry.example/prefix/deeper/api/12/envelope/", "abc",
         "", "https://abc@sentry.example/prefix/deeper/12"},
        {"HTTPS://abc@[::1]:8443/3", "https://[::1]:8443/api/3/envelope/", "abc", "", "https://abc@[::1]:8443/3"},
    };
    for (const auto& c : cases) {
        SentryDsn dsn = parse_dsn(c.dsn);
        EXPECT_EQ(dsn.envelope_url(), c.envelope_url) << c.dsn;
        EXPECT_EQ(dsn.public_key, c.public_key) << c.dsn;
        EXPECT_EQ(dsn.secret_key, c.secret_key) << c.dsn;
        EXPECT_EQ(dsn.public_text(), c.public_text) << c.dsn;
    }
}

TEST(SentryDsn, RejectsWhatCannotBeUsedWithoutRepeatingIt) {
    struct Bad {
        const char* dsn;
        const char* why;
    };
    const Bad cases[] = {
        {"", "no scheme"},
        {"abc@sentry.example/1", "no scheme"},
        {"ftp://k3y:hush@sentry.example/1", "the scheme must be http or https"},
        {"https://sentry.example/1", "no public key"},
        {"https://:hush@sentry.example/1", "no public key"},
        {"https://k3y:hush@/1", "no host"},
        {"https://k3y:hush@sentry.example", "no project id"},
        {"https://k3y:hush@sentry.example/", "no project id"},
        {"https://k3y:hush@sentry.example/project", "the project id must be a number"},
        {"https://k3y:hush@sentry.example:port/1", "the port must be a number"},
        {"https://k3y:hush@sentry.example/1?x=1", "a query or fragment is not allowed"},
        {" https://k3y:hush@sentry.example/1", "it contains white space or control characters"},
    };
    for (const auto& c : cases) {
        try {
            parse_dsn(c.dsn);
            ADD_FAILURE() << "accepted " << c.dsn;
        } catch (const SentryDsnError& e) {
            std::string message = e.what();
            EXPECT_EQ(message, std::string("Invalid Sentry DSN: ") + c.why) << c.dsn;
            EXPECT_EQ(message.find("hush"), std::string::npos);
            EXPECT_EQ(message.find("k3y"), std::string::npos);
            EXPECT_STREQ(e.kind(), "BadDsn");
        }
    }
}

TEST(SentryAuth, CarriesVersionClientAndKey) {
    EXPECT_EQ(auth_header(parse_dsn("https://abc@h/1"), "c/1"), "Sentry sentry_version=7, sentry_client=c/1, sentry_key=abc");
    EXPECT_EQ(auth_header(parse_dsn("https://abc:def@h/1"), "c/1"),
              "Sentry sentry_version=7, sentry_client=c/1, sentry_key=abc, sentry_secret=def");
}

TEST(SentryEnvelope, ReadsAsTheServiceReadsIt) {
    SentryDsn dsn = parse_dsn("https://abc:hush@sentry.example/5");
    smoke::Json payload = smoke::Json::object();
    payload["event_id"] = "0123456789abcdef0123456789abcdef";
    payload["message"] = "caf\xc3\xa9 \xf0\x9f\x98\x80 line\nbreak";  // non-ASCII and a newline inside
    auto sent = std::chrono::system_clock::from_time_t(1'700'000'000) + 250ms;
    for (auto category : {SentryCategory::error, SentryCategory::transaction}) {
        std::string text = make_envelope(dsn, payload, category, sent);
        auto env = smoke::testing::parse_envelope(text);
        EXPECT_EQ(env.header["dsn"], "https://abc@sentry.example/5");  // no secret in the body
        EXPECT_EQ(env.header["event_id"], payload["event_id"]);
        EXPECT_EQ(env.header["sent_at"], "2023-11-14T22:13:20.250000+00:00");
        ASSERT_EQ(env.items.size(), 1u);
        EXPECT_EQ(env.items[0].header["type"], category == SentryCategory::error ? "event" : "transaction");
        EXPECT_EQ(env.items[0].header["length"], env.items[0].payload.size());
        EXPECT_EQ(env.items[0].body, payload);
        EXPECT_EQ(text.find("hush"), std::string::npos);
    }
}

TEST(SentryRateLimits, FollowTheServicesHeaders) {
    struct Case {
        const char* label;
        int status;
        const char* rate_limits;
        const char* retry_after;
        bool errors_limited;
        bool transactions_limited;
    };
    const Case cases[] = {
        {"plain 200", 200, "", "", false, false},
        {"429 with seconds", 429, "", "30", true, true},
        {"429 without Retry-After", 429, "", "", true, true},
        {"429 with garbage", 429, "", "soon", true, true},
        {"Retry-After ignored on 503", 503, "", "30", false, false},
        {"transactions only", 200, "60:transaction:organization", "", false, true},
        {"errors only, header wins over Retry-After", 429, "60:error:project", "30", true, false},
        {"several categories", 429, "60:error;transaction:key", "", true, true},
        {"empty categories: all", 429, "60::organization:quota", "", true, true},
        {"other category only", 429, "60:attachment:key", "", false, false},
        {"two groups", 200, "10:error:key, 20:transaction:key", "", true, true},
        {"unreadable group skipped", 200, "x:error:key, 20:transaction:key", "", false, true},
        {"already over", 200, "0:error:key", "", false, false},
    };
    auto now = Clock::now();
    for (const auto& c : cases) {
        RateLimits limits;
        limits.update(c.status, c.rate_limits, c.retry_after, now);
        EXPECT_EQ(limits.limited(SentryCategory::error, now), c.errors_limited) << c.label;
        EXPECT_EQ(limits.limited(SentryCategory::transaction, now), c.transactions_limited) << c.label;
    }
}

TEST(SentryRateLimits, EndWhenTheirTimeIsOver) {
    auto now = Clock::now();
    RateLimits limits;
    limits.update(429, "", "30", now);
    EXPECT_TRUE(limits.limited(SentryCategory::error, now + 29s));
    EXPECT_FALSE(limits.limited(SentryCategory::error, now + 31s));
    limits.update(429, "", "", now);  // the 60 s default
    EXPECT_TRUE(limits.limited(SentryCategory::transaction, now + 59s));
    EXPECT_FALSE(limits.limited(SentryCategory::transaction, now + 61s));
}

// A service asking for days (or for ever) of silence is honoured for an hour, then tried again.
TEST(SentryRateLimits, LongLimitsEndAfterAnHour) {
    struct Case {
        const char* label;
        int status;
        const char* rate_limits;
        const char* retry_after;
    };
    const Case cases[] = {
        {"Retry-After 999999", 429, "", "999999"},
        {"Retry-After beyond any clock", 429, "", "1e300"},
        {"rate-limit header of a week", 200, "604800:error;transaction:key", ""},
        {"rate-limit header for all categories", 429, "1e300::organization", ""},
    };
    auto now = Clock::now();
    for (const auto& c : cases) {
        RateLimits limits;
        limits.update(c.status, c.rate_limits, c.retry_after, now);
        EXPECT_TRUE(limits.limited(SentryCategory::error, now + 59min)) << c.label;
        EXPECT_FALSE(limits.limited(SentryCategory::error, now + 61min)) << c.label;
        EXPECT_FALSE(limits.limited(SentryCategory::transaction, now + 61min)) << c.label;
    }
}

TEST(SentryRateLimits, RetryAfterAsAnHttpDate) {
    auto now = std::chrono::system_clock::from_time_t(1'445'413'200);  // Wed, 21 Oct 2015 07:40:00 GMT
    EXPECT_DOUBLE_EQ(parse_retry_after("Wed, 21 Oct 2015 07:41:00 GMT", now), 60.0);
    EXPECT_DOUBLE_EQ(parse_retry_after("Wed, 21 Oct 2015 07:39:00 GMT", now), 0.0);
    EXPECT_DOUBLE_EQ(parse_retry_after(" 12.5 ", now), 12.5);
    EXPECT_LT(parse_retry_after("tomorrow", now), 0);
}

}  // namespace
