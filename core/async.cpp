#include "core/async.hpp"

namespace smoke {

asio::thread_pool& io_pool() {
    // Heartbeat, instruction poller, link and cycle may each have one exchange in flight.
    static asio::thread_pool pool(4);
    return pool;
}

asio::thread_pool& browser_pool() {
    static asio::thread_pool pool(1);
    return pool;
}

asio::thread_pool& llm_pool() {
    // Plan generation, instruction replies and screenshot questions: minutes each at worst.
    static asio::thread_pool pool(2);
    return pool;
}

void drain_pools() {
    io_pool().join();
    llm_pool().join();
    browser_pool().join();
}

}  // namespace smoke
