#pragma once
// Stopping blocking work from outside. The program's entry owns a StopSource and hands its token
// down; HTTP exchanges, LLM back-offs, browser sessions and the replay's step loop observe it and
// end at once when it is requested. A default token never stops.
#include <chrono>
#include <stop_token>
#include <string>

#include "core/errors.hpp"

namespace smoke {

using StopSource = std::stop_source;
using StopToken = std::stop_token;

// Work that ended because a stop was requested: it has no outcome to report.
class StoppedError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "StoppedError"; }
};

// At a failure boundary: once a stop has been requested, the failure at hand is the shutdown's own,
// so it passes on as StoppedError instead of being logged or reported.
inline void throw_if_stopped(const StopToken& stop) {
    if (stop.stop_requested()) throw StoppedError("the agent is shutting down");
}

// Waits until `deadline` unless a stop is requested first; a stop wakes the wait at once.
// Returns false when stopped.
bool wait_until_unless_stopped(const StopToken& stop, std::chrono::steady_clock::time_point deadline);
inline bool wait_unless_stopped(const StopToken& stop, std::chrono::steady_clock::duration length) {
    return wait_until_unless_stopped(stop, std::chrono::steady_clock::now() + length);
}

}  // namespace smoke
