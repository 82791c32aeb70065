// The instruction handler against loopback fakes of the projects server and the LLM endpoint.
#include "agent/instructions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/async.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "settings/settings.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coro.hpp"

namespace smoke {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using smoke::testing::FakeHttpServer;
using smoke::testing::json_reply;
using smoke::testing::LogCapture;
using smoke::testing::RecordedRequest;
using smoke::testing::Reply;
using smoke::testing::run_coro;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kLlmKey = "sk-ant-settings-5d1e";
constexpr const char* kSettingsAgentKey = "settings-agent-key";
constexpr const char* kSettingsUrl = "http://127.0.0.1:9/base//";

// The shared settings the handlers are given.
SharedSettings settings() {
    SharedSettings s;
    s.anthropic_api_key = kLlmKey;
    s.agent_api_key = kSettingsAgentKey;
    s.projects_api_url = kSettingsUrl;
    return s;
}

const std::string kPrompt =
    "You are the smoke-test at Velmora, an AI-augmented software studio.\n"
    "The operator has sent you an instruction via the dashboard.\n"
    "Respond concisely and helpfully. If the instruction asks you to do something, explain what you will do or "
    "have done. If it's a question, answer it directly.\n"
    "Keep responses under 500 words.";

std::string message_reply(const std::string& text) {
    Json reply = {{"id", "msg_01"},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"content", Json::array({{{"type", "text"}, {"text", text}}})},
                  {"stop_reason", "end_turn"}};
    return to_plain_text(reply);
}

// The projects server's instruction endpoints and the LLM endpoint. The LLM answers
// "Answer to: <instruction>" unless a test routes it otherwise.
class InstructionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_list("[]");
        projects.set_fallback([](const RecordedRequest& r) {
            if (r.method == "PATCH" && r.path.starts_with("/api/v1/devagent/instructions/")) return json_reply("{}");
            return json_reply(R"({"detail":"Not Found"})", 404);
        });
        llm.route("POST", "/v1/messages", [](const RecordedRequest& r) {
            Json body = parse_json(r.body);
            return json_reply(message_reply("Answer to: " + body["messages"][0]["content"].get<std::string>()));
        });
    }

    void set_list(std::string body, int status = 200) {
        projects.route("GET", "/api/v1/agent/instructions", json_reply(std::move(body), status));
    }

    InstructionHandler handler(ContextProvider context = {}) {
        return InstructionHandler("smoke-test", settings(), projects.base_url(), "key-1", std::move(context),
                                  POLL_INTERVAL, llm.base_url());
    }

    // "METHOD target" of every request to the projects server.
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : projects.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }
    std::vector<Json> llm_bodies() const {
        std::vector<Json> out;
        for (const auto& r : llm.requests()) out.push_back(parse_json(r.body));
        return out;
    }

public:
    FakeHttpServer projects;
    FakeHttpServer llm;
};

const std::string kList = "GET /api/v1/agent/instructions?target_agent=smoke-test&pending_only=true";

std::string ack(const std::string& id) { return "PATCH /api/v1/devagent/instructions/" + id + "/acknowledge"; }
std::string respond(const std::string& id) { return "PATCH /api/v1/devagent/instructions/" + id + "/respond"; }

// Runs poll_loop on a loop of its own until stopped; stopping cancels the task and waits for it.
class PollLoopRunner {
public:
    explicit PollLoopRunner(InstructionHandler& handler) {
        asio::co_spawn(io_, handler.poll_loop(), asio::bind_cancellation_slot(signal_.slot(), asio::detached));
        thread_ = std::thread([this] { io_.run(); });
    }
    ~PollLoopRunner() { stop(); }
    void stop() {
        if (!thread_.joinable()) return;
        asio::post(io_, [this] { signal_.emit(asio::cancellation_type::terminal); });
        thread_.join();
    }

private:
    asio::io_context io_;
    asio::cancellation_signal signal_;
    std::thread thread_;
};

TEST(InstructionPrompt, SystemTextByteForByte) {
    EXPECT_EQ(instruction_system_prompt("smoke-test", ""), kPrompt);
    EXPECT_EQ(instruction_system_prompt("smoke-test", "Busy with project 4\nline two"),
              kPrompt + "\n\nYour current state/context:\nBusy with project 4\nline two");
    EXPECT_EQ(instruction_system_prompt("docs-agent", "x").substr(0, 30), "You are the docs-agent at Velm");
}

TEST_F(InstructionsTest, ListAcknowledgeAndRespondAsSent) {
    set_list(R"([{"id": 7, "instruction": "Run the checkout plan", "priority": "high", "target_agent": "smoke-test"}])");
    // The reply goes back exactly as the LLM wrote it: white space and non-ASCII kept.
    llm.route("POST", "/v1/messages", json_reply(message_reply("  Done \xe2\x9c\x93 \n")));
    LogCapture all;
    LogCapture agent_logger("smoke-test-agent");
    auto h = handler([] { return std::string("Smoke Test Agent \xe2\x80\x94 idle"); });
    run_coro(h.check_instructions());

    auto got = projects.requests();
    ASSERT_EQ(targets(), (std::vector<std::string>{kList, ack("7"), respond("7")}));
    for (const auto& r : got) {
        EXPECT_EQ(r.header("X-Agent-Key"), "key-1") << r.target;
        EXPECT_EQ(r.header("Content-Type"), "application/json") << r.target;
    }
    EXPECT_EQ(got[0].body, "");
    EXPECT_EQ(got[1].body, "");
    EXPECT_EQ(got[2].body, R"({"response":"  Done \u2713 \n"})");

    auto llm_requests = llm.requests();
    ASSERT_EQ(llm_requests.size(), 1u);
    EXPECT_EQ(llm_requests[0].header("x-api-key"), kLlmKey);
    Json sent = parse_json(llm_requests[0].body);
    Json expected = {{"model", "claude-sonnet-4-20250514"},
                     {"max_tokens", 1024},
                     {"system", kPrompt + "\n\nYour current state/context:\nSmoke Test Agent \xe2\x80\x94 idle"},
                     {"messages", Json::array({{{"role", "user"}, {"content", "Run the checkout plan"}}})}};
    EXPECT_EQ(sent, expected);

    EXPECT_THAT(all.lines_of("shared.instructions"),
                ElementsAre("INFO Processing instruction 7: Run the checkout plan", "INFO Responded to instruction 7"));
    // The agent link forwards the agent's logger only; none of these lines is there.
    EXPECT_TRUE(agent_logger.records().empty());
}

TEST_F(InstructionsTest, IdsGoIntoPathsAsTheirPlainTextEscaped) {
    struct Case {
        std::string id_json;
        std::string segment;
        std::string logged;
    } cases[] = {
        {"42", "42", "42"},
        {R"("a1b2-c3")", "a1b2-c3", "a1b2-c3"},
        {R"("../admin")", "..%2Fadmin", "../admin"},
        {R"("x y?z#")", "x%20y%3Fz%23", "x y?z#"},
        {R"("..")", "%2E%2E", ".."},
    };
    for (const auto& c : cases) {
        projects.clear_requests();
        set_list(R"([{"id": )" + c.id_json + R"(, "instruction": "status?"}])");
        LogCapture logs("shared.instructions");
        auto h = handler();
        run_coro(h.check_instructions());
        EXPECT_EQ(targets(), (std::vector<std::string>{kList, ack(c.segment), respond(c.segment)})) << c.id_json;
        EXPECT_THAT(logs.lines(), ElementsAre("INFO Processing instruction " + c.logged + ": status?",
                                              "INFO Responded to instruction " + c.logged))
            << c.id_json;
    }
}

TEST_F(InstructionsTest, LongInstructionIsCutAtEightyCodePointsInTheLog) {
    // 200 code points of one-, two-, three- and four-byte characters.
    const char* pieces[] = {"a", "\xc3\xa9", "\xe2\x80\x94", "\xf0\x9f\x9a\x80"};
    std::string text;
    for (int i = 0; i < 200; ++i) text += pieces[i % 4];
    ASSERT_EQ(text::count_code_points(text), 200u);
    Json list = Json::array({{{"id", 1}, {"instruction", text}}});
    set_list(to_plain_text(list));
    LogCapture logs("shared.instructions");
    auto h = handler();
    run_coro(h.check_instructions());

    std::string first80;
    for (int i = 0; i < 80; ++i) first80 += pieces[i % 4];
    ASSERT_FALSE(logs.lines().empty());
    EXPECT_EQ(logs.lines()[0], "INFO Processing instruction 1: " + first80);
    // The LLM gets the whole text.
    auto bodies = llm_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["messages"][0]["content"], text);
}

TEST_F(InstructionsTest, InstructionListedAgainIsSkippedSilently) {
    set_list(R"([{"id": "i-1", "instruction": "hello"}])");
    auto h = handler();
    run_coro(h.check_instructions());
    ASSERT_EQ(targets(), (std::vector<std::string>{kList, ack("i-1"), respond("i-1")}));

    projects.clear_requests();
    LogCapture logs("shared.instructions");
    run_coro(h.check_instructions());
    run_coro(h.check_instructions());
    EXPECT_EQ(targets(), (std::vector<std::string>{kList, kList}));
    EXPECT_EQ(llm.requests().size(), 1u);
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(InstructionsTest, NotFoundThenServerErrorAreSilentAndPollsGoOn) {
    std::atomic<int> lists{0};
    projects.route("GET", "/api/v1/agent/instructions", [&](const RecordedRequest&) {
        // The first answer is slow, so the next poll can be seen to wait for the end of this one.
        if (lists++ == 0) {
            Reply r = json_reply(R"({"detail":"Not Found"})", 404);
            r.delay = 1500ms;
            return r;
        }
        return json_reply(R"({"detail":"boom"})", 500);
    });
    LogCapture logs("shared.instructions");
    InstructionHandler h("smoke-test", settings(), projects.base_url(), "key-1", {}, 1s, llm.base_url());
    {
        PollLoopRunner runner(h);
        ASSERT_TRUE(projects.wait_for_requests(3, 20s));
    }
    auto got = projects.requests();
    for (const auto& r : got) EXPECT_EQ(r.method + " " + r.target, kList);
    // The interval counts from the end of a poll: the slow answer and then a whole interval.
    EXPECT_GE(got[1].received_at - got[0].received_at, 1500ms + 1s);
    EXPECT_THAT(logs.lines(), ElementsAre("INFO Instruction handler started for smoke-test (poll every 1s)"));
    EXPECT_TRUE(llm.requests().empty());
}

// A failure from acknowledge on is answered with the error reply, and the next instruction of the
// same list is still handled; a failing error reply changes nothing.
TEST_F(InstructionsTest, FailingInstructionGetsTheErrorReplyAndTheNextOneIsAnswered) {
    struct Case {
        std::string name;
        std::function<void(InstructionsTest&)> arrange;
        ContextProvider context;
        std::string error;  // the failure's text; empty when it is the transport's own
    };
    std::atomic<int> context_calls{0};
    Case cases[] = {
        {"LLM refuses",
         [](InstructionsTest& t) {
             t.llm.route("POST", "/v1/messages", [](const RecordedRequest& r) {
                 if (r.body.find("first one") != std::string::npos)
                     return json_reply(
                         R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is bad"}})", 400);
                 return json_reply(message_reply("second answered"));
             });
         },
         {}, "Error code: 400 - invalid_request_error: prompt is bad"},
        {"LLM reply without content",
         [](InstructionsTest& t) {
             t.llm.route("POST", "/v1/messages", [](const RecordedRequest& r) {
                 if (r.body.find("first one") != std::string::npos) return json_reply(R"({"content":[]})");
                 return json_reply(message_reply("second answered"));
             });
         },
         {}, "LLM reply has no content"},
        {"context provider fails",
         [](InstructionsTest& t) { t.llm.route("POST", "/v1/messages", json_reply(message_reply("second answered"))); },
         ContextFn([&context_calls]() -> std::string {
             if (context_calls++ == 0) throw Error("state unavailable");
             return "fine";
         }),
         "state unavailable"},
        {"acknowledge cut off, error reply cut off too",
         [](InstructionsTest& t) {
             t.llm.route("POST", "/v1/messages", json_reply(message_reply("second answered")));
             Reply cut;
             cut.drop = true;
             t.projects.route("PATCH", "/api/v1/devagent/instructions/1/acknowledge", cut);
             t.projects.route("PATCH", "/api/v1/devagent/instructions/1/respond", cut);
         },
         {}, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        projects.clear_requests();
        llm.clear_requests();
        set_list(R"([{"id": 1, "instruction": "first one"}, {"id": 2, "instruction": "second one"}])");
        c.arrange(*this);
        LogCapture logs("shared.instructions");
        auto h = handler(c.context);
        ASSERT_NO_THROW(run_coro(h.check_instructions()));

        EXPECT_EQ(targets(), (std::vector<std::string>{kList, ack("1"), respond("1"), ack("2"), respond("2")}));
        auto lines = logs.lines();
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[0], "INFO Processing instruction 1: first one");
        const std::string failed = "ERROR Failed to process instruction 1: ";
        ASSERT_TRUE(lines[1].starts_with(failed)) << lines[1];
        std::string error = lines[1].substr(failed.size());
        if (!c.error.empty()) EXPECT_EQ(error, c.error);
        else EXPECT_FALSE(error.empty());
        EXPECT_EQ(lines[2], "INFO Processing instruction 2: second one");
        EXPECT_EQ(lines[3], "INFO Responded to instruction 2");

        auto sent_replies = projects.requests_to("/api/v1/devagent/instructions/1/respond");
        ASSERT_EQ(sent_replies.size(), 1u);
        EXPECT_EQ(parse_json(sent_replies[0].body), (Json{{"response", "Error processing instruction: " + error}}));
        EXPECT_EQ(sent_replies[0].header("X-Agent-Key"), "key-1");
        auto second = projects.requests_to("/api/v1/devagent/instructions/2/respond");
        ASSERT_EQ(second.size(), 1u);
        EXPECT_EQ(parse_json(second[0].body), (Json{{"response", "second answered"}}));
        projects.route("PATCH", "/api/v1/devagent/instructions/1/acknowledge", json_reply("{}"));
        projects.route("PATCH", "/api/v1/devagent/instructions/1/respond", json_reply("{}"));
    }
}

TEST_F(InstructionsTest, EntryWithoutTextEndsThePollAndTheNextOneIsAnsweredAtTheNextPoll) {
    set_list(R"([{"id": 1, "title": "no text here"}, {"id": 2, "instruction": "what are you doing?"}])");
    LogCapture logs("shared.instructions");
    InstructionHandler h("smoke-test", settings(), projects.base_url(), "key-1", {}, 1s, llm.base_url());
    {
        PollLoopRunner runner(h);
        ASSERT_TRUE(projects.wait_for_requests(4, 20s));
    }
    auto got = targets();
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4),
              (std::vector<std::string>{kList, kList, ack("2"), respond("2")}));
    for (const auto& t : got) EXPECT_EQ(t.find("/instructions/1/"), std::string::npos) << t;
    auto lines = logs.lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
              (std::vector<std::string>{"INFO Instruction handler started for smoke-test (poll every 1s)",
                                        "ERROR Instruction poll error: Instruction 1 has no instruction text",
                                        "INFO Processing instruction 2: what are you doing?",
                                        "INFO Responded to instruction 2"}));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("ERROR"); }), 1);
}

TEST_F(InstructionsTest, UnreadableListsEndThePoll) {
    struct Case {
        std::string body;
        std::string error_part;
    } cases[] = {
        {"<html>oops</html>", ""},
        {R"({"instructions": []})", "not a JSON array"},
        {R"([42])", "not a JSON object"},
        {R"([{"instruction": "no id"}])", "has no id"},
        {R"([{"id": null, "instruction": "null id"}])", "has no id"},
        {R"([{"id": [1], "instruction": "list id"}])", "neither a number nor a text"},
        {R"([{"id": 5, "instruction": null}])", "Instruction 5 has no instruction text"},
    };
    for (const auto& c : cases) {
        projects.clear_requests();
        set_list(c.body);
        auto h = handler();
        try {
            run_coro(h.check_instructions());
            ADD_FAILURE() << "no failure for " << c.body;
        } catch (const std::exception& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.error_part)) << c.body;
        }
        EXPECT_EQ(targets(), std::vector<std::string>{kList}) << c.body;
    }
    EXPECT_TRUE(llm.requests().empty());

    // No server at all: the poll fails with the connection's own error.
    InstructionHandler nowhere("smoke-test", settings(), "http://127.0.0.1:1", "key-1");
    EXPECT_THROW(run_coro(nowhere.check_instructions()), ConnectError);
}

TEST_F(InstructionsTest, ContextSectionOfTheSystemPrompt) {
    struct Case {
        std::string name;
        ContextProvider provider;
        std::string system;
    } cases[] = {
        {"no provider", {}, kPrompt},
        {"empty text", ContextFn([] { return std::string(); }), kPrompt},
        {"empty text awaited", AsyncContextFn([]() -> asio::awaitable<std::string> { co_return std::string(); }),
         kPrompt},
        {"plain", ContextFn([] { return std::string("Replaying plan 3"); }),
         kPrompt + "\n\nYour current state/context:\nReplaying plan 3"},
        {"awaited",
         AsyncContextFn([]() -> asio::awaitable<std::string> {
             // Really suspends, so the handler must wait for it.
             co_await sleep_for(20ms);
             co_return std::string("Waiting for deployment 9");
         }),
         kPrompt + "\n\nYour current state/context:\nWaiting for deployment 9"},
    };
    int next_id = 1;
    for (auto& c : cases) {
        llm.clear_requests();
        Json list = Json::array({{{"id", next_id++}, {"instruction", "status?"}}});
        set_list(to_plain_text(list));
        auto h = handler(c.provider);
        run_coro(h.check_instructions());
        auto bodies = llm_bodies();
        ASSERT_EQ(bodies.size(), 1u) << c.name;
        EXPECT_EQ(bodies[0]["system"], c.system) << c.name;
    }
}

TEST_F(InstructionsTest, TrailingSlashesOfTheBaseUrl) {
    struct Case {
        std::string suffix;
        std::string prefix;
    } cases[] = {{"/", ""}, {"///", ""}, {"//", "/gateway"}};
    for (const auto& c : cases) {
        projects.clear_requests();
        projects.route("GET", c.prefix + "/api/v1/agent/instructions",
                       json_reply(R"([{"id": 3, "instruction": "ping"}])"));
        InstructionHandler h("smoke-test", settings(), projects.base_url() + c.prefix + c.suffix, "key-1", {}, POLL_INTERVAL, llm.base_url());
        EXPECT_EQ(h.api_url(), projects.base_url() + c.prefix);
        run_coro(h.check_instructions());
        EXPECT_EQ(targets(), (std::vector<std::string>{
                                 "GET " + c.prefix + "/api/v1/agent/instructions?target_agent=smoke-test&pending_only=true",
                                 "PATCH " + c.prefix + "/api/v1/devagent/instructions/3/acknowledge",
                                 "PATCH " + c.prefix + "/api/v1/devagent/instructions/3/respond"}))
            << c.suffix;
    }
}

TEST_F(InstructionsTest, EmptyArgumentsFallBackToTheSharedSettings) {
    InstructionHandler defaults("smoke-test", settings());
    EXPECT_EQ(defaults.api_url(), "http://127.0.0.1:9/base");
    EXPECT_EQ(defaults.api_key(), kSettingsAgentKey);
    EXPECT_EQ(defaults.poll_interval(), 30s);
    EXPECT_EQ(defaults.headers(),
              (HttpHeaders{{"X-Agent-Key", kSettingsAgentKey}, {"Content-Type", "application/json"}}));

    // A key of the settings reaches the server when none is given.
    set_list(R"([{"id": 1, "instruction": "hi"}])");
    InstructionHandler h("smoke-test", settings(), projects.base_url(), "", {}, POLL_INTERVAL, llm.base_url());
    run_coro(h.check_instructions());
    auto got = projects.requests();
    ASSERT_EQ(got.size(), 3u);
    for (const auto& r : got) EXPECT_EQ(r.header("X-Agent-Key"), kSettingsAgentKey);
}

}  // namespace
}  // namespace smoke
