// The agent binary with its link pointed at a loopback server: the link starts before the start-up
// lines, announces the instance, and on SIGINT or SIGTERM closes normally before the process ends.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "testing/agent_process.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/fake_ws_server.hpp"

using namespace std::chrono_literals;
using smoke::testing::FakeHttpServer;
using smoke::testing::FakeWsServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::string host() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

class AgentLink : public ::testing::TestWithParam<int> {};

TEST_P(AgentLink, StartsFirstAndClosesNormallyOnTheSignal) {
    FakeHttpServer projects;
    projects.set_fallback([](const auto&) { return smoke::testing::json_reply("[]"); });
    FakeWsServer link_server;
    smoke::testing::Install install(AGENT_BINARY);
    smoke::testing::AgentProcess agent(install, {{"PROJECTS_API_URL", projects.base_url()},
                                                 {"WS_URL", link_server.url() + "/ws/agent/"},
                                                 {"AGENT_API_KEY", "agent-Key-31"},
                                                 {"SMOKE_POLL_INTERVAL", "300"}});
    ASSERT_TRUE(link_server.wait_for_frames(1, 20s)) << agent.output();
    ASSERT_TRUE(projects.wait_for_requests(3, 20s));  // the first pass is done
    EXPECT_THAT(link_server.targets(), ElementsAre("/ws/agent/smoke-test-" + host() + "?key=agent-Key-31"));
    EXPECT_THAT(link_server.texts_of(0).at(0),
                HasSubstr(R"({"type": "status", "component": "smoke-test", "instance_id": "smoke-test-)" + host() +
                          R"(", "data": {"status": "online"}, "timestamp": ")"));

    agent.signal(GetParam());
    // A guard against a hang only: the close limit is 5 s.
    EXPECT_EQ(agent.wait_exit(15s), 0) << agent.output();
    ASSERT_TRUE(link_server.wait_for_ends(1, 5s));
    EXPECT_THAT(link_server.ended_with(), ElementsAre(1000));

    std::string log = agent.output();
    auto starting = log.find("[INFO] shared.ws_client: WS client starting for smoke-test");
    auto started = log.find("[INFO] smoke-test-agent: Smoke Test Agent started");
    ASSERT_NE(starting, std::string::npos) << log;
    ASSERT_NE(started, std::string::npos) << log;
    EXPECT_LT(starting, started);
    EXPECT_THAT(log, HasSubstr("[INFO] shared.ws_client: WS connecting to " + link_server.url() + "/ws/agent/smoke-test-" +
                               host() + "\n"));
    EXPECT_THAT(log, HasSubstr("[INFO] shared.ws_client: WS client stopped for smoke-test"));
    EXPECT_THAT(log, Not(HasSubstr("agent-Key-31")));
}

INSTANTIATE_TEST_SUITE_P(Link, AgentLink, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return std::string(info.param == SIGINT ? "Sigint" : "Sigterm"); });

// A link server that sends text that is not UTF-8 and then never answers the agent's close: the
// agent gives the close up after its 5 s limit and connects again.
TEST(AgentLinkProcess, UnansweredCloseAfterABrokenFrameEndsWithinTheLimit) {
    FakeHttpServer projects;
    projects.set_fallback([](const auto&) { return smoke::testing::json_reply("[]"); });
    FakeWsServer link_server;
    link_server.stop_reading_after(1);  // "online", then nothing is answered, the close included
    smoke::testing::Install install(AGENT_BINARY);
    smoke::testing::AgentProcess agent(install, {{"PROJECTS_API_URL", projects.base_url()},
                                                 {"WS_URL", link_server.url() + "/ws/agent"},
                                                 {"SMOKE_POLL_INTERVAL", "300"}});
    ASSERT_TRUE(link_server.wait_for_frames(1, 20s)) << agent.output();
    link_server.send_raw_and_go_silent(std::string("\x81\x02\xc3\x28", 4));
    // Without the limit only the keepalive would end that connection, after 40 s. The guards leave a
    // loaded machine room and still tell the two apart.
    ASSERT_TRUE(agent.wait_for_output("WS connection closed for smoke-test", 20s)) << agent.output();
    EXPECT_TRUE(link_server.wait_for_connections(2, 20s)) << agent.output();
    EXPECT_THAT(link_server.unanswered_closes(), ElementsAre(1007));
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(10s), 0) << agent.output();
}

// A link server that takes the connection but never answers the upgrade: the log says so, and names
// no HTTP status, since none arrived.
TEST(AgentLinkProcess, SilentUpgradeIsLoggedAsWhatHappened) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 8), 0);  // the kernel completes connections nobody accepts
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string url = "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/ws/agent";

    FakeHttpServer projects;
    projects.set_fallback([](const auto&) { return smoke::testing::json_reply("[]"); });
    smoke::testing::Install install(AGENT_BINARY);
    smoke::testing::AgentProcess agent(install, {{"PROJECTS_API_URL", projects.base_url()},
                                                 {"WS_URL", url},
                                                 {"SMOKE_POLL_INTERVAL", "300"}});
    EXPECT_TRUE(agent.wait_for_output("no answer to the WebSocket upgrade within 10 s", 60s)) << agent.output();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(10s), 0) << agent.output();
    EXPECT_THAT(agent.output(), Not(HasSubstr("HTTP 500")));
    ::close(listener);
}

}  // namespace
