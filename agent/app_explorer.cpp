/*
 * Walks a site with one browser session: a queue holds the addresses still to open, a set holds
 * those already queued or landed on, and each outlined page feeds its links back into the queue.
 * One deadline, fixed on entry, bounds the whole walk through a stop token that also relays the
 * caller's stop. Running out of time returns what was gathered, whereas a caller's stop that
 * interrupts the walk ends in StoppedError.
 */
#include "agent/app_explorer.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <set>

#include "agent/agent_log.hpp"
#include "agent/bounded_stop.hpp"
#include "core/log.hpp"
#include "services/browser/browser_session.hpp"
#include "services/browser/page_settle.hpp"

namespace smoke {
namespace {

using Clock = std::chrono::steady_clock;

// Without a '#', find gives npos and substr keeps the whole address; "/a#top" and "/a" both become
// "/a", so one page is not queued twice.
std::string without_fragment(const std::string& address) { return address.substr(0, address.find('#')); }

// Ends the browser; after a stop or when the time ran out it has been ended already.
void end_session(std::unique_ptr<Browser>& session, bool ended) {
    // Null when opening the browser itself threw.
    if (!session) return;
    try {
        session->quit();
    } catch (const std::exception& e) {
        if (!ended) agent_log().warning(std::string("Could not close the browser session: ") + e.what());
    }
}

}  // namespace

Exploration explore_app(const BrowserFactory& browser, const std::string& demo_url, const ExploreLimits& limits,
                        const StopToken& stop) {
    Exploration out;
    const auto deadline = Clock::now() + limits.time;
    BoundedStop bound(stop, deadline);
    const BrowserFactory open_browser = browser ? browser : real_browser();
    auto left = [&deadline] {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    };

    std::unique_ptr<Browser> session;
    std::deque<std::string> queue{without_fragment(demo_url)};
    std::set<std::string> known{queue.front()};
    try {
        session = open_browser(true, bound.token());
        PageSettle settle(*session, bound.token());
        settle.prepare();
        while (!queue.empty() && out.pages.size() < limits.pages) {
            if (left().count() == 0) break;
            const std::string address = queue.front();
            queue.pop_front();
            out.visited.push_back(address);
            const bool first = out.visited.size() == 1;
            // Rounded up, with a floor of one second: 2.3 s left gives 3 s, and 0 ms left still
            // gives 1 s. The bounded stop keeps the real deadline.
            try {
                // Whole seconds: a page may not take longer than the time left.
                session->set_page_load_timeout(
                    std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(left())));
                session->open(address);
                SettleLimits wait;
                wait.quiet = std::chrono::milliseconds(300);
                wait.cap = std::min(limits.settle_cap, left());
                settle.wait(wait);
                PageOutline page = read_page_outline(*session, demo_url);
                // The address landed on may differ from the one asked for; recording it keeps a
                // later link to it from opening the page again.
                known.insert(without_fragment(page.address));
                // A redirect elsewhere: that site is not the one the plans are for.
                if (!page.same_origin) {
                    if (first) out.problem = "it led to another origin (" + page.address + ")";
                    // After a first page that left the origin the queue is empty, so this also
                    // ends the walk.
                    continue;
                }
                if (page.found > page.elements.size())
                    agent_log().debug("The outline of " + page.address + " shows " + std::to_string(page.elements.size()) +
                                      " of its " + std::to_string(page.found) + " elements");
                for (const std::string& link : page.links)
                    if (known.insert(link).second) queue.push_back(link);
                out.pages.push_back(std::move(page));
            } catch (const BrowserGoneError&) {
                // Without a browser no further page can open, so this must not be treated as one
                // page's failure.
                throw;
            } catch (const StoppedError&) {
                throw;
            } catch (const std::exception& e) {
                // A stop can surface as an ordinary command error; it must not be recorded as the
                // page's own problem.
                if (bound.token().stop_requested()) throw;
                if (first) {
                    out.problem = e.what();
                    break;
                }
                agent_log().debug("Left out " + address + ": " + e.what());
            }
        }
    } catch (const std::exception& e) {
        // The time ran out under a command (the browser was ended then), or the browser failed.
        if (stop.stop_requested()) {
            end_session(session, true);
            throw StoppedError("the agent is shutting down");
        }
        // An expired limit is left to the fallback text below, and a reason already recorded is
        // kept.
        if (!bound.expired() && out.pages.empty() && out.problem.empty()) out.problem = e.what();
    }
    // Time that reaches zero with nothing left in the queue does not count, unless the timer
    // itself fired.
    out.out_of_time = bound.expired() || (left().count() == 0 && !queue.empty());
    if (out.pages.empty() && out.problem.empty())
        out.problem = "no page answered within " + limit_text(limits.time);
    end_session(session, bound.expired());
    return out;
}

}  // namespace smoke
