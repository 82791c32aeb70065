// The awaitable helpers: blocking work on a pool, awaited from a coroutine; what a job owns is
// destroyed exactly once, and a request crosses the pool intact.
#include "core/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/run_coro.hpp"

namespace smoke {
namespace {

using smoke::testing::FakeHttpServer;
using smoke::testing::RecordedRequest;
using smoke::testing::run_coro;

// Counts its lives; the text is long enough to live on the heap, so a second destruction is a
// double free under AddressSanitizer and a miscount without it.
struct Tracked {
    static inline std::atomic<int> made{0};
    static inline std::atomic<int> gone{0};
    std::string text = std::string(64, 't');

    Tracked() { ++made; }
    Tracked(const Tracked& o) : text(o.text) { ++made; }
    Tracked(Tracked&& o) noexcept : text(std::move(o.text)) { ++made; }
    Tracked& operator=(const Tracked&) = default;
    Tracked& operator=(Tracked&&) = default;
    ~Tracked() { ++gone; }

    static void reset() { made = 0, gone = 0; }
};

asio::awaitable<std::size_t> await_value_job(asio::thread_pool& pool, std::thread::id* ran_on) {
    Tracked owned;
    auto job = [owned, ran_on] {
        *ran_on = std::this_thread::get_id();
        return owned.text.size();
    };
    co_return co_await run_blocking(pool, std::move(job));
}

asio::awaitable<Tracked> await_job_returning_tracked(asio::thread_pool& pool) {
    auto job = [] { return Tracked{}; };
    co_return co_await run_blocking(pool, job);
}

asio::awaitable<std::string> await_failing_job(asio::thread_pool& pool) {
    Tracked owned;
    auto job = [owned] { throw std::runtime_error("failed with " + std::to_string(owned.text.size())); };
    try {
        co_await run_blocking(pool, std::move(job));
    } catch (const std::runtime_error& e) {
        co_return e.what();
    }
    co_return "no failure";
}

// The pool drops its copies of a job on its own thread, possibly after the awaiting coroutine has
// resumed; the counts are compared once the pool has stopped.
TEST(RunBlocking, JobAndResultAreDestroyedOnceEach) {
    Tracked::reset();
    std::thread::id ran_on;
    std::size_t size = 0, returned_size = 0;
    std::string failure;
    {
        asio::thread_pool pool(1);
        size = run_coro(await_value_job(pool, &ran_on));
        returned_size = run_coro(await_job_returning_tracked(pool)).text.size();
        failure = run_coro(await_failing_job(pool));
        pool.join();
    }
    EXPECT_EQ(size, 64u);
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_EQ(returned_size, 64u);
    EXPECT_EQ(failure, "failed with 64");
    EXPECT_GT(Tracked::made.load(), 0);
    EXPECT_EQ(Tracked::made.load(), Tracked::gone.load());
}

TEST(AsyncSend, RequestCrossesThePoolIntact) {
    FakeHttpServer fake;
    fake.route("POST", "/echo", [](const RecordedRequest& r) { return testing::text_reply("got " + r.body); });
    HttpClientOptions options;
    options.base_url = fake.base_url();
    HttpClient client(options);
    HttpRequest request;
    request.method = "POST";
    request.url = "/echo";
    request.headers = {{"X-Long", std::string(80, 'h')}};
    request.body = std::string(200, 'b');

    HttpResponse response = run_coro(async_send(client, request));

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "got " + std::string(200, 'b'));
    auto received = fake.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].header("X-Long"), std::string(80, 'h'));
    EXPECT_EQ(received[0].body, std::string(200, 'b'));
}

}  // namespace
}  // namespace smoke
