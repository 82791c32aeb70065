#pragma once
// The next plan's browser, started while the current plan runs. Each plan still gets a fresh
// session of its own; only its start-up moves earlier, so that it overlaps the plan before it.
// A session started ahead that nobody takes is quit, and one that is still starting is waited for;
// the agent's stop ends it at once like any other session.
#include <cstddef>
#include <memory>
#include <mutex>

#include "core/stop.hpp"
#include "services/browser/browser.hpp"

namespace smoke {

class SessionLookahead : public std::enable_shared_from_this<SessionLookahead> {
public:
    // `open` opens every session, ahead or not; `stop` is the one every session started ahead gets,
    // and a session started ahead goes only to a caller asking with that same token.
    static std::shared_ptr<SessionLookahead> create(BrowserFactory open, StopToken stop);
    // Quits a session started ahead that nobody took (after its start has ended). Blocks.
    ~SessionLookahead();
    SessionLookahead(const SessionLookahead&) = delete;
    SessionLookahead& operator=(const SessionLookahead&) = delete;

    // `count` more sessions will be asked for (a series of plans, a plan replayed again).
    void expect(std::size_t count);
    // The sessions of a series: the one started ahead when there is one (waiting for the end of its
    // start-up), else a new one; then, while more are expected, the next one starts in the
    // background. A session started ahead that failed to start is opened again here, so its failure
    // reaches the replay that asked.
    BrowserFactory factory();
    // No more sessions are expected: one started ahead and not taken is quit. Blocks while it is
    // still starting or quitting; never throws.
    void finish();

    // Sessions started ahead so far, and of those the ones quit unused (for tests and benchmarks).
    std::size_t started_ahead() const;
    std::size_t discarded() const;

private:
    struct Slot;
    SessionLookahead(BrowserFactory open, StopToken stop);
    std::unique_ptr<Browser> open(bool headless, const StopToken& stop);
    // Called with the mutex held.
    void start_ahead(bool headless);
    static void quit_unused(const std::shared_ptr<Slot>& slot);

    BrowserFactory open_;
    StopToken stop_;
    mutable std::mutex mutex_;
    std::size_t expected_ = 0;
    std::shared_ptr<Slot> ahead_;
    std::size_t started_ahead_ = 0;
    std::size_t discarded_ = 0;
};

}  // namespace smoke
