#pragma once
// The generic smoke test of a web address that has no test plan: an HTTP probe, then five checks in a
// headless browser, made once the page has settled. Blocks; the work cycle runs it on the browser pool.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/stop.hpp"
#include "plan/results.hpp"
#include "services/browser/browser.hpp"
#include "services/browser/page_settle.hpp"
#include "replayer/visitor_checks.hpp"

namespace smoke {

// Check keys in the order the checks are made.
inline constexpr const char* kCheckHttpReachable = "http_reachable";
inline constexpr const char* kCheckPageLoads = "page_loads";
inline constexpr const char* kCheckNoJsErrors = "no_js_errors";
inline constexpr const char* kCheckHasContent = "has_content";
inline constexpr const char* kCheckNoErrorPage = "no_error_page";

// Checks made so far, in the order first made; setting a key again keeps its place.
class SmokeChecks {
public:
    void set(std::string_view key, bool value);
    std::optional<bool> get(std::string_view key) const;
    bool all_true() const noexcept;
    bool empty() const noexcept { return entries_.empty(); }
    std::size_t size() const noexcept { return entries_.size(); }
    const std::vector<std::pair<std::string, bool>>& entries() const noexcept { return entries_; }

private:
    std::vector<std::pair<std::string, bool>> entries_;
};

struct SmokeResult {
    std::string url;
    bool passed = false;
    std::optional<int> status_code;
    std::optional<std::string> title;
    std::optional<long long> load_time_ms;
    std::vector<std::string> errors;
    SmokeChecks checks;
    // Set when the run was compared with the good runs of its history.
    std::optional<RunComparison> comparison;

    // Members in the order above; unset values are null, checks an object in check order; `changes`
    // and `baseline_runs` last, only when compared.
    Json to_json() const;
};

// Whether a console entry is the failure of the browser's own request for the site icon: source
// "network", an address whose path ends in "/favicon.ico", a 4xx status. A site without an icon is
// no broken page, so no_js_errors leaves such entries out; every other severe entry counts.
bool is_missing_favicon(const ConsoleEntry& entry);
// An absolute address whose path ends in "/favicon.ico": the site icon a browser asks for by itself.
bool is_site_icon(std::string_view url);

// Probes `url` over HTTP (redirects followed, TLS verified, `timeout` for each network operation) and,
// when it answers below 500, opens the address itself in a headless browser, waits until the page has
// settled (see SmokeTestOptions::settle) and checks what a visitor would see:
//  - no_js_errors: no severe console entry (uncaught exceptions, unhandled rejections,
//    console.error) and no failed request that the page depends on (replayer/visitor_checks.hpp has
//    the rule; failed requests it does not depend on are listed in `errors` as warnings);
//  - has_content: visible text that is more than a loading indicator, and no busy main region;
//  - no_error_page: no error phrase in the body text, the title or the first heading, and no
//    visible error banner (role="alert").
// Each failed check adds a line naming its evidence to `errors`. What goes wrong is recorded in the
// result; only an unparsable address (InvalidUrlError) and a stop (StoppedError) reach the caller. A
// browser that will not close is a WARNING of the agent's logger: the result stands.
SmokeResult smoke_test_web(const std::string& url, std::chrono::seconds timeout = std::chrono::seconds(30));

// The wait before the page is read: quiet for 300 ms with nothing in flight, at most 5 s. A page that
// then still looks unfinished (blank, a loading indicator, a busy main region) is given the rest of
// the 5 s to change.
SettleLimits smoke_settle_limits();

struct SmokeTestOptions {
    // Opens the browser of the five checks; empty: a local real one (real_browser).
    BrowserFactory browser;
    // A stop ends the probe or the browser checks at once; the call then throws StoppedError.
    StopToken stop;
    // How long the page may take to settle before it is read.
    SettleLimits settle = smoke_settle_limits();
    // Whole phrases that make a title or first heading an error page (visitor_checks.hpp).
    std::vector<std::string> error_titles = kErrorTitlePhrases;
};
SmokeResult smoke_test_web(const std::string& url, std::chrono::seconds timeout, const SmokeTestOptions& options);

}  // namespace smoke
