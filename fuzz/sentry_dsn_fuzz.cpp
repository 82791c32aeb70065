// The error-tracking DSN and the service's rate-limit headers: any text is a usable DSN or
// SentryDsnError, and a usable one names itself in envelopes without its secret.
#include <chrono>

#include "fuzz/fuzz_support.hpp"
#include "error_tracking/sentry_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace smoke;
    std::string_view text = fuzz::as_text(data, size);
    try {
        SentryDsn dsn = parse_dsn(text);
        fuzz::check(dsn.scheme == "http" || dsn.scheme == "https", "a scheme that is not http(s)");
        fuzz::check(!dsn.public_key.empty() && !dsn.host.empty() && !dsn.project_id.empty(), "a part missing");
        for (char c : dsn.project_id) fuzz::check(c >= '0' && c <= '9', "a project id that is not a number");
        std::string url = dsn.envelope_url();
        fuzz::check(url.rfind(dsn.scheme + "://", 0) == 0, "envelope address with another scheme");
        // The DSN as envelopes name it reads back as the same DSN, without its secret.
        SentryDsn named = parse_dsn(dsn.public_text());
        fuzz::check(named.public_key == dsn.public_key && named.secret_key.empty() && named.host == dsn.host &&
                        named.path == dsn.path && named.project_id == dsn.project_id,
                    "the public DSN text reads back differently or with a secret");
        (void)auth_header(dsn, "smoke-fuzz/1.0");
    } catch (const SentryDsnError&) {
    }
    auto now = std::chrono::steady_clock::now();
    RateLimits limits;
    limits.update(429, text, text, now);
    (void)limits.limited(SentryCategory::error, now);
    (void)parse_retry_after(text, std::chrono::system_clock::now());
    return 0;
}
