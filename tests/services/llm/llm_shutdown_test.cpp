// Shutdown is process-wide and cannot be undone, so it has an executable of its own.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "core/errors.hpp"
#include "core/http_client.hpp"
#include "services/llm/llm_client.hpp"
#include "testing/log_capture.hpp"
#include "testing/fake_http_server.hpp"

namespace smoke {
namespace {

using namespace std::chrono_literals;
using smoke::testing::FakeHttpServer;
using smoke::testing::json_reply;
using smoke::testing::LogCapture;
using smoke::testing::Reply;

TEST(LlmShutdownTest, ShutdownEndsBackOffAndPreventsFurtherAttempts) {
    ASSERT_FALSE(http_aborted());
    FakeHttpServer fake;
    LogCapture logs("smoke-test.llm");
    // The service asks for a whole minute's pause, which the client would honour.
    Reply overloaded =
        json_reply(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", 529);
    overloaded.headers.emplace_back("retry-after", "60");
    fake.route("POST", "/v1/messages", overloaded);

    LlmClientOptions options;
    options.base_url = fake.base_url();
    LlmClient client("key-3", options);
    auto call = std::async(std::launch::async, [&] { return client.complete({"sys", 1024, std::string("hi")}); });

    ASSERT_TRUE(logs.wait_for_lines(1, 20s));
    EXPECT_EQ(logs.lines().at(0), "INFO Retrying request to /v1/messages in 60.00 seconds");
    abort_all_http();
    // A guard against a hang, far below the requested minute; not a measure of speed.
    ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
    try {
        call.get();
        ADD_FAILURE() << "expected LlmError";
    } catch (const LlmError& e) {
        EXPECT_STREQ(e.what(), "Error code: 529 - overloaded_error: Overloaded");
    }
    EXPECT_EQ(fake.requests().size(), 1u);

    // After shutdown a request fails at once: nothing sent, nothing retried.
    fake.clear_requests();
    try {
        client.complete({"sys", 1024, std::string("again")});
        ADD_FAILURE() << "expected LlmError";
    } catch (const LlmError& e) {
        EXPECT_STREQ(e.what(), "Request aborted: the agent is shutting down");
    }
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_EQ(logs.lines().size(), 1u);
}

}  // namespace
}  // namespace smoke
