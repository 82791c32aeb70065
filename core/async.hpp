#pragma once
// The event loop's helpers: blocking work handed to a pool and awaited from a coroutine.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <type_traits>
#include <utility>

#include "core/http_client.hpp"

namespace smoke {

namespace asio = boost::asio;

// Pool for blocking HTTP exchanges, so a slow server never stalls the loop.
asio::thread_pool& io_pool();
// Pool for browser work (replays, smoke tests); one at a time in the work cycle.
asio::thread_pool& browser_pool();

// Runs f on the pool and resumes the awaiting coroutine on its own executor with f's result or
// failure.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(asio::thread_pool& pool, F f) {
    using R = std::invoke_result_t<F>;
    co_return co_await asio::co_spawn(
        pool, [fn = std::move(f)]() mutable -> asio::awaitable<R> { co_return fn(); },
        asio::use_awaitable);
}

// Awaitable form of HttpClient::send.
inline asio::awaitable<HttpResponse> async_send(HttpClient& client, HttpRequest request) {
    co_return co_await run_blocking(io_pool(),
                                    [&client, r = std::move(request)] { return client.send(r); });
}

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace smoke
