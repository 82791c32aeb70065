/*
 * Hands envelopes from the calling threads to one background thread that posts them over HTTP.
 * submit queues an envelope and wakes run_sender, which takes them in order, posts each without
 * holding the mutex and records the result in the shared State. What an exchange reveals, a rate
 * limit or a missing answer, makes refused turn away later envelopes, both when submitted and when
 * taken from the queue. flush waits on that same State, and the destructor stops and joins the
 * thread.
 */
#include "error_tracking/sentry_transport.hpp"

#include "core/stop.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/version.hpp"

namespace smoke {
namespace {

// The category stays with the envelope because the limits are checked again when the sender takes
// it out.
struct Pending {
    std::string envelope;
    SentryCategory category;
};

}  // namespace

// options, url and auth are filled in before the thread starts and only read afterwards. The
// queue, flags, limits and counts change under the mutex.
struct SentryTransport::State {
    SentryTransportOptions options;
    std::string url;
    std::string auth;
    // Only this stop ends the sender's exchanges: the agent's own shutdown must not cut off the
    // last flush.
    StopSource stop;

    mutable std::mutex mutex;
    std::condition_variable wake;  // something queued, or stopping
    std::condition_variable idle;  // an envelope was handled
    std::deque<Pending> queue;
    // Covers the time when an envelope has left the queue but is not yet handled; without it flush
    // would report success in the middle of an exchange.
    bool in_flight = false;
    bool stopping = false;
    RateLimits limits;
    // Moved only by an exchange without an answer; a 500 is an answer and leaves it alone.
    std::chrono::steady_clock::time_point down_until{};
    SentryTransportStats counts;
    std::thread sender;

    // Whether an envelope of this category would be thrown away now. Caller holds the mutex.
    bool refused(SentryCategory category, std::chrono::steady_clock::time_point now) const {
        return stopping || now < down_until || limits.limited(category, now);
    }
};

void SentryTransport::run_sender(const std::shared_ptr<State>& s) {
    HttpClientOptions http;
    http.timeout = s->options.timeout;
    http.verify_tls = true;
    http.stop = s->stop.get_token();
    HttpClient client(std::move(http));
    auto& log = log::get("shared.sentry");

    std::unique_lock lock(s->mutex);
    for (;;) {
        s->wake.wait(lock, [&] { return s->stopping || !s->queue.empty(); });
        if (s->stopping) break;
        Pending item = std::move(s->queue.front());
        s->queue.pop_front();
        // The envelope may have been queued before a limit or pause began. If five wait and the
        // first gets no answer, the other four are dropped here without being tried.
        if (s->refused(item.category, std::chrono::steady_clock::now())) {
            ++s->counts.dropped;
            s->idle.notify_all();
            continue;
        }
        s->in_flight = true;
        // Released for the exchange, so submit and stats never wait for the network.
        lock.unlock();

        HttpRequest request;
        request.method = "POST";
        request.url = s->url;
        request.headers = {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", s->auth}};
        request.body = std::move(item.envelope);
        // The service answers an event id; only the status and headers are read.
        request.max_body = 64 * kKiB;
        int status = 0;
        std::string rate_limits, retry_after;
        bool answered = false;
        try {
            HttpResponse response = client.send(request);
            answered = true;
            status = response.status;
            rate_limits = response.header("X-Sentry-Rate-Limits");
            retry_after = response.header("Retry-After");
        } catch (const std::exception& e) {
            // Only at DEBUG: these lines must never turn into events of their own. The message names
            // the address at most, never the key.
            log.debug(std::string("Sending to error tracking failed: ") + e.what());
        }

        lock.lock();
        s->in_flight = false;
        auto now = std::chrono::steady_clock::now();
        if (answered) {
            // The envelope just answered is not queued again, even on a 429; the limits affect
            // only later ones.
            s->limits.update(status, rate_limits, retry_after, now);
            if (status >= 200 && status <= 299) ++s->counts.sent;
            else ++s->counts.dropped;
        } else {
            s->down_until = now + s->options.down_pause;
            ++s->counts.dropped;
        }
        s->idle.notify_all();
    }
    // Whatever is still queued at shutdown counts as dropped.
    s->counts.dropped += s->queue.size();
    s->queue.clear();
    s->idle.notify_all();
}

SentryTransport::SentryTransport(SentryTransportOptions options) : state_(std::make_shared<State>()) {
    http_global_init();
    state_->options = std::move(options);
    state_->url = state_->options.dsn.envelope_url();
    state_->auth = auth_header(state_->options.dsn, "smoke.shared.sentry/" + version());
    // Started last, since the thread reads url and auth at once. The lambda holds its own
    // reference to the state.
    state_->sender = std::thread([s = state_] { run_sender(s); });
}

SentryTransport::~SentryTransport() {
    {
        std::lock_guard lock(state_->mutex);
        // Set under the mutex, so the sender cannot miss it between testing its condition and
        // going to sleep.
        state_->stopping = true;
        state_->stop.request_stop();
    }
    state_->wake.notify_all();
    if (state_->sender.joinable()) state_->sender.join();
}

bool SentryTransport::submit(std::string envelope, SentryCategory category) noexcept {
    try {
        std::lock_guard lock(state_->mutex);
        ++state_->counts.submitted;
        // A full queue turns away the newest envelope and keeps the older ones: with a capacity of
        // 100 and 100 waiting, the next is dropped. The one being sent no longer counts.
        if (state_->refused(category, std::chrono::steady_clock::now()) ||
            state_->queue.size() >= state_->options.capacity) {
            ++state_->counts.dropped;
            return false;
        }
        state_->queue.push_back({std::move(envelope), category});
        state_->counts.peak_queued = std::max(state_->counts.peak_queued, state_->queue.size());
    } catch (...) {
        return false;
    }
    state_->wake.notify_one();
    return true;
}

bool SentryTransport::flush(std::chrono::milliseconds limit) noexcept {
    try {
        std::unique_lock lock(state_->mutex);
        // Dropped envelopes count as handled, so true does not mean delivered.
        return state_->idle.wait_for(lock, limit, [&] { return state_->queue.empty() && !state_->in_flight; });
    } catch (...) {
        return false;
    }
}

SentryTransportStats SentryTransport::stats() const {
    std::lock_guard lock(state_->mutex);
    SentryTransportStats out = state_->counts;
    out.queued = state_->queue.size();
    return out;
}

}  // namespace smoke
