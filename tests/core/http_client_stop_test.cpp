// Stopping HTTP exchanges and waits through a stop token: a stop ends what is in flight at once and
// refuses what comes after, and touches nothing that observes another token.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "core/async.hpp"
#include "core/errors.hpp"
#include "core/http_client.hpp"
#include "core/stop.hpp"
#include "testing/fake_http_server.hpp"

namespace smoke {
namespace {

using namespace std::chrono_literals;
using smoke::testing::FakeHttpServer;
using smoke::testing::json_reply;
using smoke::testing::Reply;

// A guard against a hang, far below the stalled answer's delay; not a measure of speed.
constexpr auto kGuard = 30s;

Reply stalled() {
    Reply r = json_reply("{}");
    r.delay = std::chrono::minutes(5);
    return r;
}

HttpClient client_for(const FakeHttpServer& server, const StopToken& stop) {
    HttpClientOptions options;
    options.base_url = server.base_url();
    options.timeout = std::chrono::minutes(10);
    options.stop = stop;
    return HttpClient(std::move(options));
}

std::string error_of(std::future<HttpResponse>& call) {
    try {
        call.get();
        return "(answered)";
    } catch (const RequestError& e) {
        return e.what();
    }
}

TEST(HttpClientStop, StopEndsTheExchangeInFlightAndRefusesLaterOnes) {
    FakeHttpServer server;
    server.route("GET", "/stalled", stalled());
    server.route("GET", "/quick", json_reply(R"({"ok": true})"));
    StopSource stop;
    HttpClient client = client_for(server, stop.get_token());
    // A client on another token goes on as if nothing happened.
    StopSource other;
    HttpClient bystander = client_for(server, other.get_token());

    auto call = std::async(std::launch::async, [&] { return client.send({"GET", "/stalled", {}, std::nullopt}); });
    ASSERT_TRUE(server.wait_for_requests(1, kGuard));
    stop.request_stop();
    ASSERT_EQ(call.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(error_of(call), HTTP_STOPPED_MESSAGE);

    server.clear_requests();
    try {
        client.send({"GET", "/quick", {}, std::nullopt});
        ADD_FAILURE() << "a stopped client should refuse to send";
    } catch (const RequestError& e) {
        EXPECT_STREQ(e.what(), HTTP_STOPPED_MESSAGE);
    }
    EXPECT_TRUE(server.requests().empty());

    HttpResponse answer = bystander.send({"GET", "/quick", {}, std::nullopt});
    EXPECT_EQ(answer.body, R"({"ok": true})");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/quick");
}

TEST(HttpClientStop, AwaitedExchangeOwnsItsClientAndEndsOnTheStop) {
    FakeHttpServer server;
    server.route("POST", "/stalled", stalled());
    StopSource stop;
    std::optional<std::string> failure;
    boost::asio::io_context loop;
    {
        // The job keeps its own handle on the connections: this client is gone before the answer.
        auto client = std::make_unique<HttpClient>(client_for(server, stop.get_token()));
        HttpRequest request{"POST", "/stalled", {{"Content-Type", "application/json"}}, std::string(R"({"n": 1})")};
        boost::asio::co_spawn(loop, async_send(*client, std::move(request)),
                              [&](std::exception_ptr e, HttpResponse) {
                                  try {
                                      if (e) std::rethrow_exception(e);
                                      failure = "(answered)";
                                  } catch (const RequestError& error) {
                                      failure = error.what();
                                  }
                              });
        loop.poll();  // the exchange is now on the I/O pool
        ASSERT_TRUE(server.wait_for_requests(1, kGuard));
        client.reset();
    }
    stop.request_stop();
    loop.run_for(kGuard);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, HTTP_STOPPED_MESSAGE);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body, R"({"n": 1})");
}

TEST(StopWait, EndsAtTheDeadlineOrAtOnceOnAStop) {
    StopSource never;
    EXPECT_TRUE(wait_unless_stopped(never.get_token(), 1ms));
    EXPECT_TRUE(wait_unless_stopped(StopToken{}, 1ms));

    StopSource already;
    already.request_stop();
    EXPECT_FALSE(wait_unless_stopped(already.get_token(), std::chrono::hours(1)));

    StopSource later;
    auto waiting = std::async(std::launch::async, [&] { return wait_unless_stopped(later.get_token(), std::chrono::hours(1)); });
    later.request_stop();
    ASSERT_EQ(waiting.wait_for(kGuard), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
}

}  // namespace
}  // namespace smoke
