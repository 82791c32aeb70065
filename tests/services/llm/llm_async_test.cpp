#include "services/llm/llm_async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <future>
#include <optional>
#include <string>

#include "core/async.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "testing/fake_http_server.hpp"

namespace smoke {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using smoke::testing::FakeHttpServer;
using smoke::testing::json_reply;
using smoke::testing::RecordedRequest;
using smoke::testing::Reply;

std::string message_reply(const std::string& text) {
    return to_plain_text(Json{{"content", Json::array({{{"type", "text"}, {"text", text}}})}});
}

LlmClientOptions options_for(const FakeHttpServer& fake) {
    LlmClientOptions options;
    options.base_url = fake.base_url();
    options.retry.max_retries = 0;
    return options;
}

TEST(LlmAsyncTest, LoopKeepsRunningWhileTheRequestIsInFlight) {
    FakeHttpServer fake;
    // The fake answers only once the event loop has done other work, which it can do only if the
    // request is not holding the loop's thread.
    std::promise<void> loop_ran;
    auto loop_ran_future = loop_ran.get_future().share();
    fake.route("POST", "/v1/messages", [loop_ran_future](const RecordedRequest&) {
        bool free = loop_ran_future.wait_for(20s) == std::future_status::ready;
        return json_reply(message_reply(free ? "loop was free" : "loop was blocked"));
    });

    asio::io_context loop;
    std::optional<std::string> answer;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            LlmClient client("key-1", options_for(fake));
            answer = co_await async_complete(client, LlmRequest("sys", 1024, std::string("hello")));
        },
        asio::detached);
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            // Wait for the request to be in flight, then show the loop is still serving.
            while (!fake.wait_for_requests(1, 0ms)) co_await sleep_for(5ms);
            loop_ran.set_value();
        },
        asio::detached);
    loop.run();

    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, "loop was free");
    auto received = fake.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].header("x-api-key"), "key-1");
    EXPECT_EQ(parse_json(received[0].body)["messages"][0]["content"], "hello");
}

TEST(LlmAsyncTest, FailureReachesTheAwaitingCoroutine) {
    FakeHttpServer fake;
    fake.route("POST", "/v1/messages",
               json_reply(R"({"type":"error","error":{"type":"invalid_request_error","message":"bad"}})", 400));

    asio::io_context loop;
    std::string caught;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            try {
                co_await async_complete(LlmClient("key-2", options_for(fake)),
                                        LlmRequest("sys", 1024, std::string("hello")));
            } catch (const LlmError& e) {
                caught = e.what();
            }
        },
        asio::detached);
    loop.run();

    EXPECT_EQ(caught, "Error code: 400 - invalid_request_error: bad");
    EXPECT_EQ(fake.requests().size(), 1u);
}

}  // namespace
}  // namespace smoke
