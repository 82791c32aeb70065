#pragma once
// The error-tracking service's wire protocol, as far as this program speaks it: the DSN, the
// authentication header, envelopes of one item, and the rate limits the service announces.
#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json.hpp"

namespace smoke {

// A DSN that cannot be used. The message never repeats the DSN: it holds a key.
class SentryDsnError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "BadDsn"; }
};

// {scheme}://{public_key}[:{secret_key}]@{host}[:{port}][/{path}]/{project_id}
struct SentryDsn {
    std::string scheme;
    std::string public_key;
    std::string secret_key;
    std::string host;  // with the port when one is given
    std::string path;  // prefix before the project id, without trailing "/"; often empty
    std::string project_id;

    // {scheme}://{host}{path}/api/{project_id}/envelope/
    std::string envelope_url() const;
    // The DSN as envelopes name it: the secret left out, since the service never needs it there.
    std::string public_text() const;
};

// Throws SentryDsnError for anything but an http(s) DSN with a public key, a host and a numeric
// project id.
SentryDsn parse_dsn(std::string_view dsn);

// The X-Sentry-Auth header value: "Sentry sentry_version=7, sentry_client=..., sentry_key=...".
std::string auth_header(const SentryDsn& dsn, std::string_view client);

// What an envelope item counts against in the service's rate limits.
enum class SentryCategory { error, transaction };
const char* category_name(SentryCategory category) noexcept;

// "event" or "transaction" item with its JSON payload, in the newline-delimited envelope form:
// header line ({"event_id", "dsn", "sent_at"}), item header line ({"type", "length"}), payload.
std::string make_envelope(const SentryDsn& dsn, const Json& payload, SentryCategory category,
                          std::chrono::system_clock::time_point sent_at);

// When each category may be sent again. The empty name stands for every category.
class RateLimits {
public:
    using Clock = std::chrono::steady_clock;

    // The longest silence a rate limit imposes; past it the next item is tried again.
    static constexpr std::chrono::hours kMaxRateLimit{1};

    // Reads an answer's headers: X-Sentry-Rate-Limits when present (whatever the status), otherwise
    // Retry-After on a 429 (seconds or an HTTP date; 60 s when missing or unreadable), each limit
    // honoured for at most kMaxRateLimit.
    void update(int status, std::string_view rate_limits_header, std::string_view retry_after_header,
                Clock::time_point now);
    bool limited(SentryCategory category, Clock::time_point now) const;

private:
    void limit(const std::string& category, Clock::time_point now, double seconds);
    std::map<std::string, Clock::time_point> until_;
};

// Seconds a Retry-After value asks for (a number or an HTTP date); -1 when it cannot be read.
double parse_retry_after(std::string_view value, std::chrono::system_clock::time_point now);

}  // namespace smoke
