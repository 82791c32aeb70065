#pragma once
// The event loop's helpers: blocking work handed to a pool and awaited from a coroutine.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/http_client.hpp"

namespace smoke {

namespace asio = boost::asio;

// Pool for blocking HTTP exchanges, so a slow server never stalls the loop.
asio::thread_pool& io_pool();
// Lane for LLM calls, which may take minutes: they never hold up heartbeats, the link or the
// projects server's exchanges on the I/O pool.
asio::thread_pool& llm_pool();
// Pool for browser work (replays, smoke tests); one thread unless the program asked for more.
asio::thread_pool& browser_pool();
// Asks for `threads` browser threads (replays of several plans at once). Only the first use of the
// pool fixes its size: false when it has already started with fewer.
bool reserve_browser_threads(std::size_t threads);

// Waits for the pools' queued work to finish (callers request their stop first, so exchanges and
// browser sessions end at once), so no pool thread touches the event loop after it is gone.
void drain_pools();

// Runs f on the pool and resumes the awaiting coroutine on its own executor with f's result or
// failure. No coroutine runs on the pool: only f does.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(asio::thread_pool& pool, F f) {
    using R = std::invoke_result_t<F>;
    auto initiate = [&pool](auto handler, F fn) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [handler = std::move(handler), fn = std::move(fn), work = std::move(work)]() mutable {
            std::exception_ptr failure;
            if constexpr (std::is_void_v<R>) {
                try {
                    fn();
                } catch (...) {
                    failure = std::current_exception();
                }
                auto ex = work.get_executor();
                asio::post(ex, [h = std::move(handler), failure]() mutable { h(failure); });
            } else {
                std::optional<R> result;
                try {
                    result.emplace(fn());
                } catch (...) {
                    failure = std::current_exception();
                }
                auto ex = work.get_executor();
                asio::post(ex, [h = std::move(handler), failure, r = std::move(result)]() mutable {
                    h(failure, r ? std::move(*r) : R{});
                });
            }
        });
    };
    if constexpr (std::is_void_v<R>) {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
            std::move(initiate), asio::use_awaitable, std::move(f));
    } else {
        co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
            std::move(initiate), asio::use_awaitable, std::move(f));
    }
}

// Awaitable form of HttpClient::send. The job holds its own handle on the client's connections and
// its own request, so it refers to nothing in the awaiting frame.
inline asio::awaitable<HttpResponse> async_send(HttpClient& client, HttpRequest request) {
    auto exchange = [c = client.share(), r = std::move(request)]() mutable { return c.send(r); };
    co_return co_await run_blocking(io_pool(), std::move(exchange));
}

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace smoke
