/*
 * Turns a DSN into its parts, uses those to build the address, auth header and envelope body of a
 * request, and reads the service's answer to decide how long to hold back. parse_dsn throws on bad
 * input, so the functions that take a SentryDsn join its fields without checking them again.
 * RateLimits keeps one end time per category name in until_: update reads the response headers,
 * limit stores the result, and limited is asked before sending. The empty name stands for every
 * category.
 */
#include "error_tracking/sentry_protocol.hpp"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "core/clock.hpp"
#include "core/secret_mask_json.hpp"
#include "core/unicode.hpp"

namespace smoke {
namespace {

// False for empty text, so a port or project id with no digits after its separator is rejected
// too.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Callers pass fixed text and no piece of the DSN, so the keys do not end up in the exception
// message.
[[noreturn]] void bad(const std::string& why) { throw SentryDsnError("Invalid Sentry DSN: " + why); }

// The default wait when the service asks for one without saying how long.
constexpr double kDefaultRetryAfter = 60.0;

}  // namespace

SentryDsn parse_dsn(std::string_view text) {
    // The keys and host are later joined unescaped into a header value and a URL, where a line
    // break would split the header.
    for (char c : text)
        if (std::isspace(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) < 0x20)
            bad("it contains white space or control characters");
    SentryDsn dsn;
    auto sep = text.find("://");
    if (sep == std::string_view::npos) bad("no scheme");
    std::string scheme = text::ascii_lower(text.substr(0, sep));
    if (scheme != "http" && scheme != "https") bad("the scheme must be http or https");
    dsn.scheme = scheme;
    std::string_view rest = text.substr(sep + 3);
    if (rest.find_first_of("?#") != std::string_view::npos) bad("a query or fragment is not allowed");

    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

    // Splitting at the last '@' keeps any earlier one in the user info, so the host part cannot
    // contain one.
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) bad("no public key");
    std::string_view userinfo = authority.substr(0, at);
    std::string_view hostport = authority.substr(at + 1);
    auto colon = userinfo.find(':');
    dsn.public_key = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) dsn.secret_key = std::string(userinfo.substr(colon + 1));
    if (dsn.public_key.empty()) bad("no public key");

    if (hostport.empty()) bad("no host");
    std::string_view host = hostport, port;
    // An IPv6 address has colons of its own, so the port is looked for only after the closing
    // bracket.
    if (hostport.front() == '[') {
        auto close = hostport.find(']');
        if (close == std::string_view::npos) bad("unclosed IPv6 address");
        host = hostport.substr(0, close + 1);
        std::string_view after = hostport.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') bad("bad host");
            port = after.substr(1);
            if (!all_digits(port)) bad("the port must be a number");
        }
    } else {
        auto pc = hostport.find(':');
        if (pc != std::string_view::npos) {
            host = hostport.substr(0, pc);
            port = hostport.substr(pc + 1);
            if (!all_digits(port)) bad("the port must be a number");
        }
        if (host.find_first_of("[]@") != std::string_view::npos) bad("bad host");
    }
    // Catches a host part that is only a port, such as ":9000", which passes the earlier empty
    // check.
    if (host.empty() || host == "[]") bad("no host");
    // The port stays part of the host field; it was split off only to be checked.
    dsn.host = std::string(hostport);

    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // The last segment is the project id and what precedes it is a prefix: "/sub/42/" gives
    // project "42" and path "/sub", while "/42" gives an empty path.
    auto last = path.rfind('/');
    if (last == std::string_view::npos || last + 1 >= path.size()) bad("no project id");
    std::string_view project = path.substr(last + 1);
    if (!all_digits(project)) bad("the project id must be a number");
    dsn.project_id = std::string(project);
    dsn.path = std::string(path.substr(0, last));
    return dsn;
}

// The path is empty or starts with a slash, so none is added before it: path "/sub" with project
// 42 ends in "/sub/api/42/envelope/".
std::string SentryDsn::envelope_url() const {
    return scheme + "://" + host + path + "/api/" + project_id + "/envelope/";
}

// Leaves out the secret key, since this text is written into the header of each envelope.
std::string SentryDsn::public_text() const { return scheme + "://" + public_key + "@" + host + path + "/" + project_id; }

std::string auth_header(const SentryDsn& dsn, std::string_view client) {
    std::string out = "Sentry sentry_version=7, sentry_client=";
    out.append(client);
    out += ", sentry_key=" + dsn.public_key;
    // Older self-hosted services still check the secret when the DSN carries one.
    if (!dsn.secret_key.empty()) out += ", sentry_secret=" + dsn.secret_key;
    return out;
}

// These names are also the keys that RateLimits::limited looks up, so they must match the
// categories in the rate limit header. The envelope item type differs: there an error is an
// "event".
const char* category_name(SentryCategory category) noexcept {
    return category == SentryCategory::transaction ? "transaction" : "error";
}

std::string make_envelope(const SentryDsn& dsn, const Json& payload, SentryCategory category,
                          std::chrono::system_clock::time_point sent_at) {
    // Events, their breadcrumbs and transactions all leave here: resolved secrets are masked first.
    std::string body = to_plain_text(masked_json(payload));
    Json header = Json::object();
    if (payload.contains("event_id")) header["event_id"] = payload["event_id"];
    header["dsn"] = dsn.public_text();
    header["sent_at"] = iso_utc(sent_at, true);
    Json item = Json::object();
    item["type"] = category == SentryCategory::transaction ? "transaction" : "event";
    // Counts the bytes of the masked body, without the newline added after it; changing the body
    // after this point would make the length wrong.
    item["length"] = body.size();
    std::string out = to_plain_text(header);
    out += '\n';
    out += to_plain_text(item);
    out += '\n';
    out += body;
    out += '\n';
    return out;
}

// Returns the seconds to wait, or -1 when the value is empty or unreadable. A negative number or a
// date already past gives 0.
double parse_retry_after(std::string_view value, std::chrono::system_clock::time_point now) {
    value = trim(value);
    if (value.empty()) return -1;
    double seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (ec == std::errc() && end == value.data() + value.size() && std::isfinite(seconds))
        return std::max(0.0, seconds);
    // An HTTP date: "Wed, 21 Oct 2015 07:28:00 GMT".
    std::string text(value);
    std::tm tm{};
    const char* parsed = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (!parsed || *parsed != '\0') return -1;
    // timegm reads the fields as UTC, as the GMT date requires; mktime would shift the wait by the
    // local offset.
    auto when = std::chrono::system_clock::from_time_t(::timegm(&tm));
    return std::max(0.0, std::chrono::duration<double>(when - now).count());
}

void RateLimits::limit(const std::string& category, Clock::time_point now, double seconds) {
    // A service that asks for days of silence would hide every error meanwhile: honour at most the cap.
    seconds = std::min(seconds, std::chrono::duration<double>(kMaxRateLimit).count());
    auto until = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto& slot = until_[category];
    // A later, shorter limit never cuts an earlier one: with 60 s set at time 0, a 20 s limit at
    // time 10 would end at 30, so 60 stays.
    slot = std::max(slot, until);
}

// A non-empty rate limit header decides alone, whatever the status and even if none of its groups
// can be read; retry_after counts only without it, and only for status 429.
void RateLimits::update(int status, std::string_view header, std::string_view retry_after, Clock::time_point now) {
    header = trim(header);
    if (!header.empty()) {
        // "<seconds>:<category>;<category>:<scope>[:<reason>...]" groups joined by ",".
        while (!header.empty()) {
            auto comma = header.find(',');
            std::string_view group = trim(header.substr(0, comma));
            header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
            auto c1 = group.find(':');
            if (c1 == std::string_view::npos) continue;
            double seconds = 0;
            std::string_view secs = trim(group.substr(0, c1));
            auto [end, ec] = std::from_chars(secs.data(), secs.data() + secs.size(), seconds);
            if (ec != std::errc() || end != secs.data() + secs.size() || !std::isfinite(seconds) || seconds < 0)
                continue;
            // For "60:error;transaction:key" the categories are "error;transaction", each limited
            // for 60 s. For "60::key" they are empty, which limits everything.
            std::string_view rest = group.substr(c1 + 1);
            std::string_view categories = rest.substr(0, rest.find(':'));
            if (trim(categories).empty()) {
                limit("", now, seconds);
                continue;
            }
            while (!categories.empty()) {
                auto semi = categories.find(';');
                std::string_view name = trim(categories.substr(0, semi));
                categories = semi == std::string_view::npos ? std::string_view() : categories.substr(semi + 1);
                if (!name.empty()) limit(std::string(name), now, seconds);
            }
        }
        return;
    }
    if (status == 429) {
        // A date in retry_after is wall-clock time, so it is compared with the system clock; only
        // the resulting seconds are added to now.
        double seconds = parse_retry_after(retry_after, std::chrono::system_clock::now());
        if (seconds < 0) seconds = kDefaultRetryAfter;
        limit("", now, seconds);
    }
}

// Checks the limit for everything first, then the category's own. A limit ending exactly at now no
// longer holds, so a wait of 0 s blocks nothing.
bool RateLimits::limited(SentryCategory category, Clock::time_point now) const {
    for (const char* name : {"", category_name(category)}) {
        auto it = until_.find(name);
        if (it != until_.end() && it->second > now) return true;
    }
    return false;
}

}  // namespace smoke
