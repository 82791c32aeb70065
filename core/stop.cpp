#include "core/stop.hpp"

#include <condition_variable>
#include <mutex>

namespace smoke {

bool wait_until_unless_stopped(const StopToken& stop, std::chrono::steady_clock::time_point deadline) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // Nothing but a stop or the deadline ends this wait: the predicate never holds on its own.
    woken.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace smoke
