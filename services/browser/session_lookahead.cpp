/*
 * Hands out browser sessions and, while more are expected, starts the next on a worker thread so
 * that its start-up overlaps the use of the current one. expect() raises the count; each call of
 * the factory's function lowers it, takes or replaces the waiting slot, then may start another.
 * The mutex guards the counters and the slot pointer, while a slot's session belongs to its worker
 * until join() returns.
 */
#include "services/browser/session_lookahead.hpp"

#include <exception>
#include <thread>

#include "core/log.hpp"

namespace smoke {

// A session being started on a thread of its own; what came of it is read after joining.
struct SessionLookahead::Slot {
    bool headless = true;
    std::thread worker;
    std::unique_ptr<Browser> session;
    std::exception_ptr failure;

    void join() {
        if (worker.joinable()) worker.join();
    }
};

std::shared_ptr<SessionLookahead> SessionLookahead::create(BrowserFactory open, StopToken stop) {
    return std::shared_ptr<SessionLookahead>(new SessionLookahead(std::move(open), std::move(stop)));
}

SessionLookahead::SessionLookahead(BrowserFactory open, StopToken stop) : open_(std::move(open)), stop_(std::move(stop)) {}

SessionLookahead::~SessionLookahead() { finish(); }

void SessionLookahead::expect(std::size_t count) {
    std::lock_guard lock(mutex_);
    expected_ += count;
}

BrowserFactory SessionLookahead::factory() {
    // A weak pointer, so a factory kept for long does not hold the lookahead alive; once that is
    // gone, sessions are simply opened on request.
    std::weak_ptr<SessionLookahead> self = weak_from_this();
    BrowserFactory plain = open_;
    return [self, plain](bool headless, const StopToken& stop) -> std::unique_ptr<Browser> {
        if (auto lookahead = self.lock()) return lookahead->open(headless, stop);
        return plain(headless, stop);
    };
}

std::unique_ptr<Browser> SessionLookahead::open(bool headless, const StopToken& stop) {
    std::shared_ptr<Slot> taken;
    {
        std::lock_guard lock(mutex_);
        if (expected_ > 0) --expected_;
        // Moving the pointer out under the lock gives the slot to one caller only and leaves
        // ahead_ null, which start_ahead() needs.
        if (ahead_ && ahead_->headless == headless && stop == stop_) taken = std::move(ahead_);
    }
    std::unique_ptr<Browser> session;
    if (taken) {
        // Joined without the mutex, so a slow start-up does not block expect() or the counters.
        taken->join();
        session = std::move(taken->session);
    } else {
        // One started ahead for another kind of browser is of no use to anybody now.
        std::shared_ptr<Slot> stale;
        {
            std::lock_guard lock(mutex_);
            stale = std::move(ahead_);
        }
        if (stale) {
            quit_unused(stale);
            std::lock_guard lock(mutex_);
            ++discarded_;
        }
    }
    // A start that failed ahead is tried again now, where the caller expects its failure.
    if (!session) session = open_(headless, stop);
    {
        std::lock_guard lock(mutex_);
        // After expect(3), the first open leaves 2 and starts one ahead, the second leaves 1 and
        // starts another, the third leaves 0 and starts none.
        if (expected_ > 0 && !ahead_ && !stop_.stop_requested()) start_ahead(headless);
    }
    return session;
}

void SessionLookahead::start_ahead(bool headless) {
    auto slot = std::make_shared<Slot>();
    slot->headless = headless;
    ++started_ahead_;
    // The worker holds a bare slot pointer: whoever takes the slot must join before letting go of
    // it, as destroying a joinable thread ends the process.
    slot->worker = std::thread([slot = slot.get(), open = open_, stop = stop_, headless] {
        try {
            slot->session = open(headless, stop);
        } catch (...) {
            slot->failure = std::current_exception();
        }
    });
    ahead_ = std::move(slot);
}

void SessionLookahead::quit_unused(const std::shared_ptr<Slot>& slot) {
    slot->join();
    // A start that failed left no session to quit, yet the callers still count the slot as
    // discarded.
    if (!slot->session) return;
    try {
        slot->session->quit();
    } catch (const std::exception& e) {
        log::get("smoke-test.browser").debug(std::string("An unused browser session did not quit cleanly: ") + e.what());
    }
    slot->session.reset();
}

void SessionLookahead::finish() {
    std::shared_ptr<Slot> unused;
    {
        std::lock_guard lock(mutex_);
        // With the count at zero, an open() still under way starts no further session.
        expected_ = 0;
        unused = std::move(ahead_);
    }
    if (!unused) return;
    quit_unused(unused);
    std::lock_guard lock(mutex_);
    ++discarded_;
}

std::size_t SessionLookahead::started_ahead() const {
    std::lock_guard lock(mutex_);
    return started_ahead_;
}

std::size_t SessionLookahead::discarded() const {
    std::lock_guard lock(mutex_);
    return discarded_;
}

}  // namespace smoke
