#include "services/llm/llm_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/http_client.hpp"
#include "core/stop.hpp"
#include "testing/log_capture.hpp"
#include "testing/fake_http_server.hpp"

namespace smoke {
namespace {

using namespace std::chrono_literals;
using smoke::testing::FakeHttpServer;
using smoke::testing::json_reply;
using smoke::testing::LogCapture;
using smoke::testing::RecordedRequest;
using smoke::testing::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kKey = "sk-ant-test-7f3a9c1e5b";

std::string message_reply(const std::string& text) {
    Json reply = {{"id", "msg_01"},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"model", std::string(LLM_MODEL)},
                  {"content", Json::array({{{"type", "text"}, {"text", text}}})},
                  {"stop_reason", "end_turn"},
                  {"usage", {{"input_tokens", 12}, {"output_tokens", 3}}}};
    return to_plain_text(reply);
}

std::string api_error(const std::string& type, const std::string& message) {
    return to_plain_text(Json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}});
}

std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

std::vector<std::string> retry_lines(const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& line : logs.lines())
        if (line.find("Retrying request") != std::string::npos) out.push_back(line);
    return out;
}

// The message of the LlmError that `complete` throws; fails the test when it returns instead.
std::string failure_of(const LlmClient& client, const LlmRequest& request) {
    try {
        std::string text = client.complete(request);
        ADD_FAILURE() << "expected LlmError, got answer '" << text << "'";
    } catch (const LlmError& e) {
        return e.what();
    }
    return {};
}

class LlmClientTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Whatever happened, the key never reached a log line.
        for (const auto& line : logs.lines()) EXPECT_THAT(line, Not(HasSubstr(kKey)));
    }

    // Back-off in milliseconds instead of seconds, so retries cost nothing.
    LlmClientOptions fast_options(int max_retries = 2) const {
        LlmClientOptions options;
        options.base_url = fake.base_url();
        options.connect_timeout = 5s;
        options.timeout = 30s;
        options.retry.max_retries = max_retries;
        options.retry.initial_delay = 1ms;
        options.retry.max_delay = 4ms;
        return options;
    }
    LlmClient fast_client(int max_retries = 2) const { return LlmClient(kKey, fast_options(max_retries)); }

    static LlmRequest text_request(std::string text = "Write a plan") {
        return LlmRequest{"You are a QA engineer.", 4096, std::move(text)};
    }

    FakeHttpServer fake;
    LogCapture logs{"smoke-test.llm"};

private:
};

TEST_F(LlmClientTest, SendsPlainTextMessageAndReturnsTextUnchanged) {
    fake.route("POST", "/v1/messages", json_reply(message_reply("  {\"smoke_test\": {}}\n")));

    LlmRequest request{"Plan the tests \xe2\x80\x94 carefully.", 4096, std::string("Generate test plans for Caf\xc3\xa9")};
    EXPECT_EQ(fast_client().complete(request), "  {\"smoke_test\": {}}\n");

    auto received = fake.requests();
    ASSERT_EQ(received.size(), 1u);
    const RecordedRequest& r = received[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/messages");
    EXPECT_EQ(r.header("x-api-key"), kKey);
    EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(r.header("content-type"), "application/json");

    Json expected = {{"model", "claude-sonnet-4-20250514"},
                     {"max_tokens", 4096},
                     {"system", "Plan the tests \xe2\x80\x94 carefully."},
                     {"messages", Json::array({{{"role", "user"}, {"content", "Generate test plans for Caf\xc3\xa9"}}})}};
    Json body = parse_json(r.body);
    EXPECT_EQ(body, expected);
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"model", "max_tokens", "system", "messages"}));
    EXPECT_EQ(keys_of(body["messages"][0]), (std::vector<std::string>{"role", "content"}));
    // Compact JSON with every non-ASCII character escaped.
    EXPECT_EQ(r.body, to_plain_text(expected));
    EXPECT_THAT(r.body, HasSubstr("\\u2014"));
}

TEST_F(LlmClientTest, SendsImageQuestionAsImageBlockThenTextBlock) {
    fake.route("POST", "/v1/messages", json_reply(message_reply("42")));

    LlmRequest request{"You are a QA test assistant.", 1024, ImageQuestion{"iVBORw0KGgoAAAANSUhEUg==", "What is 6 x 7?"}};
    EXPECT_EQ(fast_client().complete(request), "42");

    auto received = fake.requests();
    ASSERT_EQ(received.size(), 1u);
    Json body = parse_json(received[0].body);
    Json content = Json::array(
        {{{"type", "image"},
          {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "iVBORw0KGgoAAAANSUhEUg=="}}}},
         {{"type", "text"}, {"text", "What is 6 x 7?"}}});
    Json expected = {{"model", "claude-sonnet-4-20250514"},
                     {"max_tokens", 1024},
                     {"system", "You are a QA test assistant."},
                     {"messages", Json::array({{{"role", "user"}, {"content", content}}})}};
    EXPECT_EQ(body, expected);
    const Json& blocks = body["messages"][0]["content"];
    EXPECT_EQ(keys_of(blocks[0]), (std::vector<std::string>{"type", "source"}));
    EXPECT_EQ(keys_of(blocks[0]["source"]), (std::vector<std::string>{"type", "media_type", "data"}));
    EXPECT_EQ(keys_of(blocks[1]), (std::vector<std::string>{"type", "text"}));
}

TEST_F(LlmClientTest, FullSizeScreenshotArrivesIntact) {
    fake.route("POST", "/v1/messages", json_reply(message_reply("ok")));
    std::string png(3 * 1024 * 1024, 'A');
    for (std::size_t i = 0; i < png.size(); i += 7) png[i] = static_cast<char>('a' + i % 26);

    EXPECT_EQ(fast_client().complete({"sys", 1024, ImageQuestion{png, "q"}}), "ok");
    auto received = fake.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(parse_json(received[0].body)["messages"][0]["content"][0]["source"]["data"], png);
}

struct FailureCase {
    const char* name;
    Reply reply;
    std::string message;
};

TEST_F(LlmClientTest, FailuresCarryClearMessages) {
    const FailureCase cases[] = {
        {"api error body", json_reply(api_error("overloaded_error", "Overloaded"), 529),
         "Error code: 529 - overloaded_error: Overloaded"},
        {"bad request", json_reply(api_error("invalid_request_error", "max_tokens: Field required"), 400),
         "Error code: 400 - invalid_request_error: max_tokens: Field required"},
        {"error body without type", json_reply(R"({"error":{"message":"slow down"}})", 429),
         "Error code: 429 - slow down"},
        // Bodies other than the API's error record are never quoted: they may echo what was sent.
        {"proxy page", testing::html_reply("<html>Bad gateway</html>\n", 502), "Error code: 502"},
        {"JSON without error member", json_reply(R"({"detail":"nope"})", 503), "Error code: 503"},
        {"empty error body", testing::text_reply("", 500), "Error code: 500"},
        {"long error body", testing::text_reply(std::string(300, 'x'), 500), "Error code: 500"},
        {"reply not JSON", testing::text_reply("Service warming up"),
         "LLM reply is not JSON: parse error at line 1, column 1: syntax error while parsing value - invalid literal"},
        {"empty reply", testing::text_reply(""), "LLM reply is empty, not JSON"},
        {"empty content", json_reply(R"({"type":"message","content":[]})"), "LLM reply has no content"},
        {"no content member", json_reply(R"({"type":"message"})"), "LLM reply has no content"},
        {"reply is a list", json_reply(R"([{"type":"text","text":"hi"}])"), "LLM reply has no content"},
        {"first block is a tool call",
         json_reply(R"({"content":[{"type":"tool_use","id":"t1","name":"f","input":{}},{"type":"text","text":"x"}]})"),
         "LLM reply's first content block has no text (type 'tool_use')"},
        {"text block without text", json_reply(R"({"content":[{"type":"text"}]})"),
         "LLM reply's first content block has no text (type 'text')"},
        {"text that is not a string", json_reply(R"({"content":[{"text":7}]})"),
         "LLM reply's first content block has no text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.clear_requests();
        fake.route("POST", "/v1/messages", c.reply);
        EXPECT_EQ(failure_of(fast_client(/*max_retries=*/0), text_request()), c.message);
        EXPECT_EQ(fake.requests().size(), 1u);
    }
}

TEST_F(LlmClientTest, KeyEchoedByTheServiceIsRedacted) {
    fake.route("POST", "/v1/messages",
               json_reply(api_error("authentication_error", "invalid x-api-key: " + kKey), 401));
    std::string message = failure_of(fast_client(), text_request());
    EXPECT_EQ(message, "Error code: 401 - authentication_error: invalid x-api-key: [redacted]");
    EXPECT_EQ(fake.requests().size(), 1u);

    fake.route("POST", "/v1/messages", testing::text_reply("bad key " + kKey));
    message = failure_of(fast_client(), text_request());
    EXPECT_THAT(message, ::testing::StartsWith("LLM reply is not JSON: parse error at line 1, column "));
    EXPECT_THAT(message, Not(HasSubstr("bad key")));
}

TEST_F(LlmClientTest, EmptyKeyFailsWithoutRequest) {
    LlmClient client("", fast_options());
    EXPECT_EQ(failure_of(client, text_request()), "No API key for the LLM service; request not sent");
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(LlmClientTest, RetriesOverloadedTwiceThenFails) {
    fake.route("POST", "/v1/messages", json_reply(api_error("overloaded_error", "Overloaded"), 529));

    EXPECT_EQ(failure_of(fast_client(), text_request()), "Error code: 529 - overloaded_error: Overloaded");

    auto received = fake.requests();
    ASSERT_EQ(received.size(), 3u);
    for (const auto& r : received) {
        EXPECT_EQ(r.path, "/v1/messages");
        EXPECT_EQ(r.body, received[0].body);
        EXPECT_EQ(r.header("x-api-key"), kKey);
    }
    auto lines = retry_lines(logs);
    ASSERT_EQ(lines.size(), 2u);
    const std::regex line(R"(INFO Retrying request to /v1/messages in \d+\.\d\d seconds)");
    for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
}

TEST_F(LlmClientTest, RecoversWhenARetrySucceeds) {
    std::atomic<int> calls{0};
    fake.route("POST", "/v1/messages", [&](const RecordedRequest&) {
        if (++calls < 3) return json_reply(api_error("api_error", "Internal server error"), 500);
        return json_reply(message_reply("recovered"));
    });
    EXPECT_EQ(fast_client().complete(text_request()), "recovered");
    EXPECT_EQ(fake.requests().size(), 3u);
    EXPECT_EQ(retry_lines(logs).size(), 2u);
}

TEST_F(LlmClientTest, RetriesADroppedConnection) {
    std::atomic<int> calls{0};
    fake.route("POST", "/v1/messages", [&](const RecordedRequest&) {
        Reply reply = json_reply(message_reply("after drop"));
        reply.drop = ++calls == 1;
        return reply;
    });
    EXPECT_EQ(fast_client().complete(text_request()), "after drop");
    EXPECT_EQ(fake.requests().size(), 2u);
    EXPECT_EQ(retry_lines(logs).size(), 1u);
}

struct StatusRetryCase {
    int status;
    const char* should_retry;  // x-should-retry header, nullptr for none
    std::size_t attempts;
};

TEST_F(LlmClientTest, RetriesOnlyTransientStatuses) {
    const StatusRetryCase cases[] = {
        {400, nullptr, 1}, {401, nullptr, 1}, {403, nullptr, 1}, {404, nullptr, 1}, {413, nullptr, 1},
        {408, nullptr, 3}, {409, nullptr, 3}, {429, nullptr, 3}, {500, nullptr, 3}, {503, nullptr, 3},
        {529, nullptr, 3}, {400, "true", 3},  {529, "false", 1}, {429, "false", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.status << " x-should-retry=" << (c.should_retry ? c.should_retry : "-"));
        fake.clear_requests();
        Reply reply = json_reply(api_error("error", "status " + std::to_string(c.status)), c.status);
        if (c.should_retry) reply.headers.emplace_back("x-should-retry", c.should_retry);
        fake.route("POST", "/v1/messages", reply);
        EXPECT_EQ(failure_of(fast_client(), text_request()),
                  "Error code: " + std::to_string(c.status) + " - error: status " + std::to_string(c.status));
        EXPECT_EQ(fake.requests().size(), c.attempts);
    }
}

struct RetryAfterCase {
    const char* header;
    const char* value;
    const char* logged_wait;
};

TEST_F(LlmClientTest, HonoursRetryAfter) {
    const RetryAfterCase cases[] = {
        {"retry-after-ms", "30", "0.03"},
        {"retry-after", "0.04", "0.04"},
        // More than a minute is not reasonable: the client's own back-off (about 1 ms here) applies.
        {"retry-after", "3600", "0.00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.header) + ": " + c.value);
        fake.clear_requests();
        std::atomic<int> calls{0};
        fake.route("POST", "/v1/messages", [&](const RecordedRequest&) {
            if (++calls > 1) return json_reply(message_reply("done"));
            Reply reply = json_reply(api_error("rate_limit_error", "Slow down"), 429);
            reply.headers.emplace_back(c.header, c.value);
            return reply;
        });
        std::size_t before = retry_lines(logs).size();
        EXPECT_EQ(fast_client().complete(text_request()), "done");
        EXPECT_EQ(fake.requests().size(), 2u);
        auto lines = retry_lines(logs);
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.back(), std::string("INFO Retrying request to /v1/messages in ") + c.logged_wait + " seconds");
    }
}

TEST_F(LlmClientTest, ConnectionRefusedIsRetriedThenReported) {
    std::string dead_url;
    {
        FakeHttpServer gone;
        dead_url = gone.base_url();
    }
    LlmClientOptions options = fast_options();
    options.base_url = dead_url;
    std::string message = failure_of(LlmClient(kKey, options), text_request());
    EXPECT_THAT(message, ::testing::StartsWith("Connection error: "));
    EXPECT_THAT(message, Not(HasSubstr(kKey)));
    EXPECT_EQ(retry_lines(logs).size(), 2u);
}

TEST_F(LlmClientTest, SlowReplyTimesOut) {
    Reply slow = json_reply(message_reply("too late"));
    slow.delay = 5s;
    fake.route("POST", "/v1/messages", slow);
    LlmClientOptions options = fast_options(/*max_retries=*/0);
    options.timeout = 200ms;
    EXPECT_THAT(failure_of(LlmClient(kKey, options), text_request()), ::testing::StartsWith("Request timed out: "));
    EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(LlmClientTest, AddressWithoutSchemeFailsAtOnce) {
    LlmClientOptions options = fast_options();
    options.base_url = "127.0.0.1:" + std::to_string(fake.port());
    EXPECT_EQ(failure_of(LlmClient(kKey, options), text_request()),
              "LLM service address is not an http:// or https:// URL: '" + options.base_url + "'");
    EXPECT_TRUE(retry_lines(logs).empty());
    EXPECT_TRUE(fake.requests().empty());
}

// The address comes from the settings (ANTHROPIC_BASE_URL): a trailing "/" and a path prefix.
TEST_F(LlmClientTest, BaseUrlWithSlashOrPrefix) {
    fake.route("POST", "/v1/messages", json_reply(message_reply("via slash")));
    fake.route("POST", "/proxy/v1/messages", json_reply(message_reply("via prefix")));
    LlmClientOptions options;
    options.base_url = fake.base_url() + "/";
    EXPECT_EQ(LlmClient(kKey, options).complete(text_request()), "via slash");
    options.base_url = fake.base_url() + "/proxy";
    EXPECT_EQ(LlmClient(kKey, options).complete(text_request()), "via prefix");

    std::vector<std::string> targets;
    for (const auto& r : fake.requests()) targets.push_back(r.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"/v1/messages", "/proxy/v1/messages"}));
}

TEST_F(LlmClientTest, NoAddressIsThePublicApi) {
    EXPECT_EQ(LlmClient(kKey).base_url(), "https://api.anthropic.com");
    LlmClientOptions options;
    options.base_url = "http://127.0.0.1:10";
    EXPECT_EQ(LlmClient(kKey, options).base_url(), "http://127.0.0.1:10");
}

}  // namespace
}  // namespace smoke

namespace smoke {
namespace {

// A stop ends the request where it is: in the back-off the server asked for, or in the attempt in
// flight. Either way no further attempt is made, later requests on the same token are refused
// before anything is sent, and a client on another token is untouched.
TEST_F(LlmClientTest, StopEndsTheBackOffOrTheAttemptInFlight) {
    using namespace std::chrono_literals;
    Reply overloaded = json_reply(api_error("overloaded_error", "Overloaded"), 529);
    // A whole minute's pause, which the client would honour.
    overloaded.headers.emplace_back("retry-after", "60");
    fake.route("POST", "/v1/messages", overloaded);
    Reply stalled = json_reply(message_reply("too late"));
    stalled.delay = std::chrono::minutes(5);
    fake.route("POST", "/v1/stalled/v1/messages", stalled);
    fake.route("POST", "/v1/fine/v1/messages", json_reply(message_reply("fine")));

    struct Case {
        std::string name;
        std::string path_prefix;
        std::size_t lines_before_stop;  // retry lines to wait for; 0: wait for the request itself
        std::string error;
    };
    const std::vector<Case> cases = {
        {"back-off", "", 1, "Error code: 529 - overloaded_error: Overloaded"},
        {"attempt in flight", "/v1/stalled", 0, HTTP_STOPPED_MESSAGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.clear_requests();
        logs.clear();
        StopSource stop;
        LlmClientOptions options = fast_options();
        options.base_url = fake.base_url() + c.path_prefix;
        options.retry.initial_delay = std::chrono::minutes(1);
        options.retry.max_delay = std::chrono::minutes(1);
        options.stop = stop.get_token();
        LlmClient client(kKey, options);
        auto call = std::async(std::launch::async, [&] { return failure_of(client, text_request()); });

        if (c.lines_before_stop > 0) ASSERT_TRUE(logs.wait_for_lines(c.lines_before_stop, 20s));
        else ASSERT_TRUE(fake.wait_for_requests(1, 20s));
        stop.request_stop();
        // A guard against a hang, far below the minute's pause; not a measure of speed.
        ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(call.get(), c.error);
        EXPECT_EQ(fake.requests().size(), 1u);
        EXPECT_EQ(retry_lines(logs).size(), c.lines_before_stop);

        fake.clear_requests();
        EXPECT_EQ(failure_of(client, text_request("again")), HTTP_STOPPED_MESSAGE);
        EXPECT_TRUE(fake.requests().empty());
    }

    LlmClientOptions other = fast_options();
    other.base_url = fake.base_url() + "/v1/fine";
    EXPECT_EQ(LlmClient(kKey, other).complete(text_request()), "fine");
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].header("x-api-key"), kKey);
}

}  // namespace
}  // namespace smoke
