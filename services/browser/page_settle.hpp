#pragma once
// Waiting until a page has settled: the document is complete, no fetch/XHR is in flight and the DOM
// has not changed for a quiet time, or a cap has passed. A small watcher script in the page counts
// requests and DOM changes; each wait is one asynchronous script command that ends when the page is
// settled or at the cap. The watcher is registered for every new document where the browser allows
// it (then it sees requests from the document's start), and is installed by the wait itself wherever
// it is missing (after a navigation, or where nothing could be registered). Where no script can run
// at all, a wait is a fixed pause.
#include <chrono>
#include <optional>

#include "core/stop.hpp"
#include "services/browser/browser.hpp"

namespace smoke {

// The page's global that holds the watcher. Besides its counters it keeps `requests`: one record
// {method, url, status, error, opaque} for each fetch/XHR of the document, at most 500; status is null
// while in flight and 0 when no answer came, error then "failed" or "aborted"; opaque is true for a
// no-cors answer, whose status the page cannot know. And `failed`: one record {url, tag} for each
// element whose load failed (script, link, img...), at most 100.
inline constexpr const char* kSettleWatcherGlobal = "__smokeSettle";

struct SettleLimits {
    // Settled once nothing has changed in the DOM for this long.
    std::chrono::milliseconds quiet{300};
    // The wait ends here however busy the page still is.
    std::chrono::milliseconds cap{5000};
    // What a wait is where no script can run.
    std::chrono::milliseconds fixed_pause{500};
    // Only fetch/XHR started since the previous wait ended count as in flight (those a step started).
    bool only_new_requests = false;
    // The DOM must also have changed (or a new document have begun) after this mark, taken from an
    // earlier outcome: for waiting on a page that still looks unfinished.
    std::optional<double> changed_after;
    // For the wait after a step: when the step set nothing going (no request begun since the previous
    // wait, no DOM change since that wait ended or, in a new document, since its load) and nothing
    // starts within the next animation frame either, the wait ends at once without a quiet time.
    bool idle_ends_at_once = false;
};

enum class SettleEnd {
    idle,         // nothing was set going (SettleLimits::idle_ends_at_once)
    quiet,        // settled
    cap,          // still busy at the cap
    fixed_pause,  // no script could run; paused instead
};

struct SettleOutcome {
    SettleEnd end = SettleEnd::fixed_pause;
    // From the wait's start to its end, as this side measured it.
    std::chrono::milliseconds waited{0};
    // The page's clock (ms since the epoch) when the wait ended; for SettleLimits::changed_after.
    std::optional<double> mark;
    // The watcher was missing and the wait installed it: requests already running were not seen.
    bool installed_late = false;
    // Requests still in flight when it ended (the counted ones).
    int pending = 0;
};

class PageSettle {
public:
    explicit PageSettle(Browser& browser, StopToken stop = {}) : browser_(browser), stop_(std::move(stop)) {}

    // Registers the watcher for every document opened from now on; call before opening the page.
    // False where the browser cannot: each wait then installs it when missing.
    bool prepare();

    // One wait, one browser command (a navigation during it costs one more, in the new document).
    // Fails only when the session itself has failed or was stopped.
    SettleOutcome wait(const SettleLimits& limits);

    bool registered() const noexcept { return registered_; }

private:
    Browser& browser_;
    StopToken stop_;
    bool registered_ = false;
    bool no_scripts_ = false;
};

// The watcher's source, as registered for new documents (for tests and benchmarks).
const char* settle_watcher_source();

}  // namespace smoke
