#include "replayer/smoke_test_web.hpp"

#include <array>
#include <charconv>
#include <optional>

#include <boost/url/parse.hpp>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/http_client.hpp"
#include "core/unicode.hpp"
#include "replayer/session_close.hpp"
#include "services/browser/browser_session.hpp"

namespace smoke {
namespace {

// Matched as substrings of the lower-cased body text, in this order.
constexpr std::array<std::string_view, 5> kErrorPhrases = {
    "500 internal server error", "503 service unavailable", "502 bad gateway", "404 not found", "application error",
};

constexpr std::size_t kMaxConsoleErrors = 5;
constexpr std::size_t kConsoleMessageChars = 200;
constexpr std::chrono::seconds kBodyWait{10};
// Failed requests named in errors, of each kind (counted, warnings).
constexpr std::size_t kMaxRequestLines = 5;
// Titles, headings and banners quoted in errors.
constexpr std::size_t kQuotedChars = 150;

// Returns whether the browser part should run: the probe got an answer below 500.
bool probe(SmokeResult& result, std::chrono::seconds timeout, const StopToken& stop) {
    HttpClientOptions options;
    options.stop = stop;
    options.follow_redirects = true;
    options.verify_tls = true;
    options.per_operation_timeout = true;
    options.timeout = timeout;
    HttpClient client(std::move(options));
    HttpRequest request;
    request.url = result.url;
    // Only the status counts; a page may be large, and is still not kept.
    request.keep_body = false;
    request.max_body = 64 * kMiB;
    try {
        HttpResponse response = client.send(request);
        result.status_code = response.status;
        bool reachable = response.status < 500;
        result.checks.set(kCheckHttpReachable, reachable);
        if (!reachable) result.errors.push_back("HTTP " + std::to_string(response.status));
        return reachable;
    } catch (const RequestError& e) {
        if (stop.stop_requested()) throw StoppedError("the smoke test was stopped");
        // Connection, time-out, protocol, scheme, redirects, undecodable body. An InvalidUrlError is
        // not one of these and goes on to the caller.
        result.errors.push_back(std::string("HTTP unreachable: ") + e.what());
        result.checks.set(kCheckHttpReachable, false);
        return false;
    }
}

// A browser that runs no scripts tells nothing beyond its console and text.
bool cannot_script(const WebDriverError& e) {
    return e.name() == "unsupported operation" || e.name() == "unknown command" || e.name() == "unknown method";
}

PageFacts read_facts(Browser& session) {
    try {
        return PageFacts::from_json(parse_json(session.execute_script(page_facts_script(), "[]")));
    } catch (const WebDriverError& e) {
        if (!cannot_script(e)) throw;
        return {};
    }
}

// Waits until the page has settled and reads it. A page that settled looking unfinished is given the
// rest of the cap to change: content that arrives late on a timer, a socket or a slow answer.
PageFacts settle_and_read(Browser& session, PageSettle& settle, const SettleLimits& limits) {
    const auto cap_end = std::chrono::steady_clock::now() + limits.cap;
    SettleOutcome outcome = settle.wait(limits);
    PageFacts facts = read_facts(session);
    while (outcome.end == SettleEnd::quiet && outcome.mark && missing_content(facts.text, facts)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(cap_end - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds(0)) break;
        SettleLimits again = limits;
        again.cap = left;
        again.changed_after = outcome.mark;
        outcome = settle.wait(again);
        facts = read_facts(session);
    }
    return facts;
}

std::string in_quotes(std::string_view text) { return "\"" + text::cut(text, kQuotedChars) + "\""; }

// The five browser checks; any failure ends them and is recorded by the caller.
void browser_checks(Browser& session, SmokeResult& result, std::chrono::seconds timeout,
                    const SmokeTestOptions& options) {
    session.set_page_load_timeout(timeout);
    // Registered before the page opens, so the watcher sees the page's requests from its start.
    PageSettle settle(session, options.stop);
    settle.prepare();

    auto started = std::chrono::steady_clock::now();
    session.open(result.url);
    result.load_time_ms = round_ms_half_even(std::chrono::steady_clock::now() - started);

    session.wait_for_element(By::tag_name, "body", kBodyWait, WaitFor::present);
    const PageFacts facts = settle_and_read(session, settle, options.settle);
    result.title = session.title();
    result.checks.set(kCheckPageLoads, true);

    // Exceptions, rejections and console.error count as they are; failed loads are judged by what
    // the page needs of them.
    const std::vector<ConsoleEntry> console = session.console_log("browser");
    std::size_t severe = 0;
    for (const ConsoleEntry& entry : console) {
        if (entry.level != "SEVERE" || is_missing_favicon(entry) || is_failed_load(entry)) continue;
        if (++severe <= kMaxConsoleErrors) result.errors.push_back(text::cut(entry.message, kConsoleMessageChars));
    }
    const std::vector<RequestFailure> failures = failed_requests(facts, console);
    std::size_t counted = 0, warned = 0;
    for (const RequestFailure& f : failures)
        if (f.counts && ++counted <= kMaxRequestLines) result.errors.push_back(f.description);
    result.checks.set(kCheckNoJsErrors, severe == 0 && counted == 0);
    for (const RequestFailure& f : failures)
        if (!f.counts && ++warned <= kMaxRequestLines)
            result.errors.push_back("Warning: " + f.description + " (not counted: " + f.reason + ")");

    std::string text = text::strip(session.find_element(By::tag_name, "body").text());
    const std::optional<std::string> missing = missing_content(text, facts);
    result.checks.set(kCheckHasContent, !missing);
    if (missing) result.errors.push_back(*missing);

    std::string lowered = text::to_lower(text);
    bool body_error = false;
    for (std::string_view phrase : kErrorPhrases) body_error |= lowered.find(phrase) != std::string::npos;
    std::optional<std::string> error_page;
    if (body_error)
        error_page = "Error page detected in body content";
    else if (find_whole_phrase(*result.title, options.error_titles))
        error_page = "Error page detected in the title: " + in_quotes(*result.title);
    else if (find_whole_phrase(facts.heading, options.error_titles))
        error_page = "Error page detected in the first heading: " + in_quotes(facts.heading);
    else if (std::optional<std::string> banner = error_banner(facts))
        error_page = "Error banner shown: " + in_quotes(*banner);
    result.checks.set(kCheckNoErrorPage, !error_page);
    if (error_page) result.errors.push_back(*error_page);

    result.passed = result.checks.all_true();
}

}  // namespace

bool is_site_icon(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return false;
    constexpr std::string_view kIcon = "/favicon.ico";
    const std::string_view path = parsed->encoded_path();
    return path.size() >= kIcon.size() && path.substr(path.size() - kIcon.size()) == kIcon;
}

bool is_missing_favicon(const ConsoleEntry& entry) {
    if (entry.source != "network") return false;
    // "http://host/favicon.ico - Failed to load resource: the server responded with a status of 404 (Not Found)"
    const std::string_view message = entry.message;
    if (!is_site_icon(message.substr(0, message.find(' ')))) return false;
    constexpr std::string_view kStatus = "the server responded with a status of ";
    const std::size_t at = message.find(kStatus);
    if (at == std::string_view::npos) return false;
    const char* digits = message.data() + at + kStatus.size();
    int status = 0;
    const auto [end, ec] = std::from_chars(digits, message.data() + message.size(), status);
    return ec == std::errc() && end != digits && status >= 400 && status <= 499;
}

void SmokeChecks::set(std::string_view key, bool value) {
    for (auto& [k, v] : entries_) {
        if (k == key) {
            v = value;
            return;
        }
    }
    entries_.emplace_back(std::string(key), value);
}

std::optional<bool> SmokeChecks::get(std::string_view key) const {
    for (const auto& [k, v] : entries_)
        if (k == key) return v;
    return std::nullopt;
}

bool SmokeChecks::all_true() const noexcept {
    for (const auto& entry : entries_)
        if (!entry.second) return false;
    return true;
}

Json SmokeResult::to_json() const {
    Json out = Json::object();
    out["url"] = url;
    out["passed"] = passed;
    out["status_code"] = status_code ? Json(*status_code) : Json();
    out["title"] = title ? Json(*title) : Json();
    out["load_time_ms"] = load_time_ms ? Json(*load_time_ms) : Json();
    out["errors"] = errors;
    Json checks_json = Json::object();
    for (const auto& [key, value] : checks.entries()) checks_json[key] = value;
    out["checks"] = std::move(checks_json);
    if (comparison) append_comparison(out, *comparison);
    return out;
}

SettleLimits smoke_settle_limits() {
    SettleLimits limits;
    limits.quiet = std::chrono::milliseconds(300);
    limits.cap = std::chrono::seconds(5);
    limits.fixed_pause = std::chrono::seconds(1);
    return limits;
}

SmokeResult smoke_test_web(const std::string& url, std::chrono::seconds timeout) {
    return smoke_test_web(url, timeout, SmokeTestOptions{});
}

SmokeResult smoke_test_web(const std::string& url, std::chrono::seconds timeout, const SmokeTestOptions& options) {
    const StopToken& stop = options.stop;
    SmokeResult result;
    result.url = url;
    if (!probe(result, timeout, stop)) return result;

    // The browser opens the address passed in, not where the probe was redirected to.
    const BrowserFactory open_browser = options.browser ? options.browser : real_browser();
    std::unique_ptr<Browser> session;
    try {
        if (stop.stop_requested()) throw StoppedError("the smoke test was stopped");
        session = open_browser(true, stop);
        browser_checks(*session, result, timeout, options);
    } catch (const std::exception& e) {
        if (!stop.stop_requested()) {
            result.errors.push_back(std::string("Selenium error: ") + e.what());
            result.checks.set(kCheckPageLoads, false);
            result.passed = false;
        }
    }
    // The generic smoke test is the agent's own work: a browser that will not close is said in its log.
    close_session(session, stop.stop_requested(), "the smoke test was stopped", log::get("smoke-test-agent"));
    return result;
}

}  // namespace smoke
