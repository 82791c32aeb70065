#include "core/async.hpp"

#include <algorithm>
#include <mutex>

namespace smoke {

namespace {

// libcurl (and the TLS library under it) is set up before a pool starts, so its clean-up at exit
// runs after the pool's threads are gone and the per-thread state they hold is released.
std::size_t after_http_init(std::size_t threads) {
    http_global_init();
    return threads;
}

}  // namespace

asio::thread_pool& io_pool() {
    // Heartbeat, instruction poller, link and cycle may each have one exchange in flight.
    static asio::thread_pool pool(after_http_init(4));
    return pool;
}

namespace {
std::mutex browser_pool_mutex;
std::size_t browser_threads = 1;
bool browser_pool_started = false;
}  // namespace

asio::thread_pool& browser_pool() {
    static asio::thread_pool& pool = [] () -> asio::thread_pool& {
        std::lock_guard lock(browser_pool_mutex);
        browser_pool_started = true;
        static asio::thread_pool p(after_http_init(browser_threads));
        return p;
    }();
    return pool;
}

bool reserve_browser_threads(std::size_t threads) {
    std::lock_guard lock(browser_pool_mutex);
    if (browser_pool_started) return threads <= browser_threads;
    browser_threads = std::max(browser_threads, threads);
    return true;
}

asio::thread_pool& llm_pool() {
    // Plan generation, instruction replies and screenshot questions: minutes each at worst.
    static asio::thread_pool pool(after_http_init(2));
    return pool;
}

void drain_pools() {
    io_pool().join();
    llm_pool().join();
    browser_pool().join();
}

}  // namespace smoke
