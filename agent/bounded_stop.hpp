#pragma once
// A stop for one bounded piece of browser work: requested when the agent stops, or when the work's
// time is up. A browser session opened with its token ends at once then, so the work cannot hang.
#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/stop.hpp"

namespace smoke {

// A time limit as log lines name it: "30 s", "0.5 s".
inline std::string limit_text(std::chrono::milliseconds t) {
    std::string s = std::to_string(t.count() / 1000);
    if (t.count() % 1000 != 0) {
        std::string fraction = std::to_string(1000 + t.count() % 1000).substr(1);
        while (fraction.back() == '0') fraction.pop_back();
        s += "." + fraction;
    }
    return s + " s";
}

class BoundedStop {
public:
    BoundedStop(const StopToken& outer, std::chrono::steady_clock::time_point deadline)
        : link_(outer, Relay{&source_}),
          timer_([this, deadline](std::stop_token ended) {
              if (wait_until_unless_stopped(ended, deadline) && !source_.stop_requested()) {
                  expired_ = true;
                  source_.request_stop();
              }
          }) {}
    BoundedStop(const BoundedStop&) = delete;
    BoundedStop& operator=(const BoundedStop&) = delete;

    StopToken token() const noexcept { return source_.get_token(); }
    // The time ran out (not the agent's stop).
    bool expired() const noexcept { return expired_; }

private:
    struct Relay {
        StopSource* source;
        void operator()() const noexcept { source->request_stop(); }
    };
    StopSource source_;
    std::atomic<bool> expired_{false};
    std::stop_callback<Relay> link_;
    // Last: the timer thread is joined before the members it uses go.
    std::jthread timer_;
};

}  // namespace smoke
