#pragma once
// Delivery of envelopes to the error-tracking service: a bounded queue drained by one sender
// thread. Submitting never blocks on the network; what cannot be delivered is dropped and counted.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "error_tracking/sentry_protocol.hpp"

namespace smoke {

struct SentryTransportOptions {
    SentryDsn dsn;
    std::size_t capacity = 100;
    // Each exchange's limit; a flush bounds the wait on top of it.
    std::chrono::milliseconds timeout{std::chrono::seconds(5)};
    // After an exchange that got no answer, envelopes are dropped for this long.
    std::chrono::milliseconds down_pause{std::chrono::seconds(10)};
};

struct SentryTransportStats {
    std::size_t submitted = 0;
    std::size_t sent = 0;     // the service answered 2xx
    std::size_t dropped = 0;  // queue full, service down, rate limited, or refused
    std::size_t queued = 0;   // waiting now
    std::size_t peak_queued = 0;
};

class SentryTransport {
public:
    explicit SentryTransport(SentryTransportOptions options);
    // Gives up on what is queued and on the exchange under way; flush first to deliver.
    ~SentryTransport();
    SentryTransport(const SentryTransport&) = delete;
    SentryTransport& operator=(const SentryTransport&) = delete;

    // Queues one envelope; false when it was dropped.
    bool submit(std::string envelope, SentryCategory category) noexcept;
    // Waits until everything queued has been handled or the limit has passed; true when nothing is
    // left waiting.
    bool flush(std::chrono::milliseconds limit) noexcept;
    SentryTransportStats stats() const;

private:
    struct State;
    static void run_sender(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
};

}  // namespace smoke
