#pragma once
// Looking at a demo site before plans are written for it: its first page and the pages its links of the
// same origin (scheme, host and port) lead to, by plain GET navigation only (no clicks, no forms), each
// outlined for the prompt. Blocking; the agent runs it on the browser pool.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "agent/page_outline.hpp"
#include "core/stop.hpp"
#include "services/browser/browser.hpp"

namespace smoke {

struct ExploreLimits {
    std::size_t pages = 8;
    // From the call, the browser's start included; the browser is ended when it is up, whatever it is
    // doing, and the pages seen by then are kept.
    std::chrono::milliseconds time{std::chrono::seconds(30)};
    // How long a page may take to settle after it has loaded (scripts that fill it in).
    std::chrono::milliseconds settle_cap{std::chrono::seconds(3)};
};

struct Exploration {
    std::vector<PageOutline> pages;  // in the order they were seen
    // Addresses the browser was sent to, in order (those that failed too).
    std::vector<std::string> visited;
    // Why the first page could not be seen; empty when it was.
    std::string problem;
    bool out_of_time = false;
};

// Opens `demo_url` in a browser from `browser` (empty: a local one) and follows same-origin links
// breadth first. A page that fails to open is left out; a page that a redirect took to another origin is
// left out with its links. A stop of `stop` ends the browser at once and throws StoppedError.
Exploration explore_app(const BrowserFactory& browser, const std::string& demo_url, const ExploreLimits& limits,
                        const StopToken& stop);

}  // namespace smoke
