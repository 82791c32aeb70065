// The instruction poller inside the real agent: where its settings come from, and that a slow LLM
// reply holds up neither heartbeats nor the cycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "settings/settings.hpp"
#include "testing/agent_process.hpp"
#include "testing/fake_http_server.hpp"

namespace smoke {
namespace {

using namespace std::chrono_literals;
using smoke::testing::AgentProcess;
using smoke::testing::FakeHttpServer;
using smoke::testing::Install;
using smoke::testing::json_reply;
using smoke::testing::RecordedRequest;
using smoke::testing::Reply;

const std::string kPrompt =
    "You are the smoke-test at Velmora, an AI-augmented software studio.\n"
    "The operator has sent you an instruction via the dashboard.\n"
    "Respond concisely and helpfully. If the instruction asks you to do something, explain what you will do or "
    "have done. If it's a question, answer it directly.\n"
    "Keep responses under 500 words.\n\n"
    "Your current state/context:\n"
    "Smoke Test Agent \xe2\x80\x94 generates and runs Selenium test plans";

std::string message_reply(const std::string& text) {
    return to_plain_text(Json{{"type", "message"}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}});
}

// Waits for a request to `path`, reading the agent's output meanwhile so its pipe never fills.
bool wait_for_path(const FakeHttpServer& server, const std::string& path, AgentProcess& agent,
                   std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (!server.requests_to(path).empty()) return true;
        agent.output();
        std::this_thread::sleep_for(50ms);
    }
    return !server.requests_to(path).empty();
}

std::string host_of(const std::string& url) {
    auto start = url.find("://") + 3;
    return url.substr(start, url.find('/', start) - start);
}

TEST(InstructionsInTheAgent, DotEnvSettingsReachThePollerButNotTheCycle) {
    FakeHttpServer projects;
    projects.route("GET", "/api/v1/agent/instructions",
                   json_reply(R"([{"id": 11, "instruction": "What are you testing?"}])"));
    projects.set_fallback([](const RecordedRequest&) { return json_reply("{}"); });
    FakeHttpServer llm;
    llm.route("POST", "/v1/messages", json_reply(message_reply("Nothing yet.")));
    // The cycle, given no address, goes to its built-in one; a loopback proxy sees where that is
    // and keeps the test off the network.
    FakeHttpServer proxy;

    Install install(AGENT_BINARY);
    std::ofstream(install.work() / ".env") << "projects_api_url=" << projects.base_url() << "/\n"
                                           << "AGENT_API_KEY=dotenv-agent-key\n"
                                           << "Anthropic_Api_Key=\"sk-ant-dotenv-1\"\n";
    AgentProcess agent(install, {{"ANTHROPIC_BASE_URL", llm.base_url()},
                                 {"https_proxy", proxy.base_url()},
                                 {"SMOKE_POLL_INTERVAL", "300"}});
    ASSERT_TRUE(wait_for_path(projects, "/api/v1/devagent/instructions/11/respond", agent, 20s)) << agent.output();
    // The line is logged once the answer is taken, a moment after the server saw it.
    EXPECT_TRUE(agent.wait_for_output("Responded to instruction 11", 10s)) << agent.output();
    ASSERT_TRUE(proxy.wait_for_requests(1, 10s)) << agent.output();
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait_exit(10s), 0) << agent.output();

    // The poller: the address, agent key and LLM key of .env.
    auto got = projects.requests();
    ASSERT_EQ(got.size(), 3u) << agent.output();
    EXPECT_EQ(got[0].method + " " + got[0].target,
              "GET /api/v1/agent/instructions?target_agent=smoke-test&pending_only=true");
    EXPECT_EQ(got[1].method + " " + got[1].target, "PATCH /api/v1/devagent/instructions/11/acknowledge");
    EXPECT_EQ(got[2].method + " " + got[2].target, "PATCH /api/v1/devagent/instructions/11/respond");
    for (const auto& r : got) {
        EXPECT_EQ(r.header("X-Agent-Key"), "dotenv-agent-key") << r.target;
        EXPECT_EQ(r.header("Content-Type"), "application/json") << r.target;
    }
    EXPECT_EQ(parse_json(got[2].body), (Json{{"response", "Nothing yet."}}));
    auto asked = llm.requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].header("x-api-key"), "sk-ant-dotenv-1");
    Json sent = parse_json(asked[0].body);
    EXPECT_EQ(sent["system"], kPrompt);
    EXPECT_EQ(sent["max_tokens"], 1024);
    EXPECT_EQ(sent["messages"], Json::parse(R"([{"role": "user", "content": "What are you testing?"}])"));

    // The cycle and its heartbeat: their own built-in address, never the one from .env.
    const std::string builtin = default_settings().projects_api_url;
    for (const auto& r : proxy.requests()) EXPECT_EQ(r.method + " " + r.target, "CONNECT " + host_of(builtin) + ":443");
    auto lines = testing::lines_without_time(agent.output());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[INFO] smoke-test-agent: API: " + builtin), lines.end());
    for (const auto& line : {"[INFO] shared.instructions: Instruction handler started for smoke-test (poll every 30s)",
                             "[INFO] shared.instructions: Processing instruction 11: What are you testing?",
                             "[INFO] shared.instructions: Responded to instruction 11"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << agent.output();
}

// Heartbeats come every 60 s, so the slow reply is asked for at the third poll (60 s in) and the
// first heartbeat's answer is held for 8 s: the second heartbeat then falls inside the 20 s reply.
TEST(InstructionsInTheAgent, SlowLlmReplyHoldsUpNeitherHeartbeatsNorTheCycle) {
    FakeHttpServer projects;
    std::atomic<int> polls{0};
    projects.route("GET", "/api/v1/agent/instructions", [&](const RecordedRequest&) {
        if (++polls == 3) return json_reply(R"([{"id": 5, "instruction": "Summarise the last run"}])");
        return json_reply("[]");
    });
    std::atomic<int> heartbeats{0};
    projects.route("POST", "/api/v1/heartbeat", [&](const RecordedRequest&) {
        Reply r = json_reply("{}");
        if (heartbeats++ == 0) r.delay = 8s;
        return r;
    });
    projects.set_fallback([](const RecordedRequest&) { return json_reply("[]"); });
    FakeHttpServer llm;
    Reply slow = json_reply(message_reply("Last run: all passed."));
    slow.delay = 20s;
    llm.route("POST", "/v1/messages", slow);

    Install install(AGENT_BINARY);
    AgentProcess agent(install, {{"PROJECTS_API_URL", projects.base_url()},
                                 {"AGENT_API_KEY", "k-9"},
                                 {"ANTHROPIC_API_KEY", "sk-ant-9"},
                                 {"ANTHROPIC_BASE_URL", llm.base_url()},
                                 {"SMOKE_POLL_INTERVAL", "1"}});
    ASSERT_TRUE(wait_for_path(projects, "/api/v1/devagent/instructions/5/respond", agent, 150s)) << agent.output();
    EXPECT_TRUE(agent.wait_for_output("Responded to instruction 5", 10s)) << agent.output();
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait_exit(10s), 0) << agent.output();

    auto asked = llm.requests();
    ASSERT_EQ(asked.size(), 1u);
    auto answered = projects.requests_to("/api/v1/devagent/instructions/5/respond");
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(parse_json(answered[0].body), (Json{{"response", "Last run: all passed."}}));
    auto asked_at = asked[0].received_at;
    auto answered_at = answered[0].received_at;

    int heartbeats_meanwhile = 0;
    int listings_meanwhile = 0;
    for (const auto& r : projects.requests()) {
        if (r.received_at <= asked_at || r.received_at >= answered_at) continue;
        if (r.path == "/api/v1/heartbeat") ++heartbeats_meanwhile;
        if (r.path == "/api/v1/smoke-test/projects-needing-plans" || r.path == "/api/v1/projects" ||
            r.path == "/api/v1/smoke-test/projects-in-testing")
            ++listings_meanwhile;
    }
    EXPECT_GE(heartbeats_meanwhile, 1);
    // Passes a second apart: several whole passes while the reply was awaited.
    EXPECT_GE(listings_meanwhile, 9);
    EXPECT_NE(agent.output().find("[INFO] shared.instructions: Responded to instruction 5"), std::string::npos)
        << agent.output();
}

}  // namespace
}  // namespace smoke
