// A real pass of the work cycle with its status wired to the link the way the agent wires it: the
// busy/idle frames the server receives, with their details, and no "idle" after a failed project.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent_main.hpp"
#include "agent/work_cycle.hpp"
#include "core/errors.hpp"
#include "services/projects/smoke_test_api.hpp"
#include "link/agent_link.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/fake_ws_server.hpp"
#include "tests/link/link_harness.hpp"

using namespace smoke;
using namespace std::chrono_literals;
using smoke::testing::FakeHttpServer;
using smoke::testing::FakeWsServer;
using smoke::testing::json_reply;
using smoke::testing::LoopThread;
using smoke::testing::without_timestamp;
using ::testing::ElementsAre;

TEST(LinkStatus, BusyAndIdleFramesOfOnePass) {
    FakeHttpServer projects;
    // 78 ASCII letters, then é and 😀 as code points 79 and 80, then more that the cut leaves out.
    std::string title = std::string(78, 'a') + "é😀" + " and a tail past eighty";
    projects.route("GET", "/api/v1/smoke-test/projects-needing-plans",
                   json_reply(to_plain_text(Json::array({Json{{"id", "g1"}, {"title", title}}}))));
    projects.route("GET", "/api/v1/projects",
                   json_reply(R"([{"id": 7, "demo_url": "https://demo.example/a"},
                                  {"id": "p2", "demo_url": "https://demo.example/b", "explode": true},
                                  {"id": "p3", "demo_url": "https://demo.example/c"}])"));
    projects.route("GET", "/api/v1/smoke-test/projects-in-testing",
                   json_reply(R"([{"project_id": 7, "plan_id": "d1", "test_url": "https://test.example/\u00e9"}])"));
    projects.set_fallback([](const auto&) { return json_reply("[]"); });

    FakeWsServer link_server;
    LoopThread loop;
    AgentWSClient link(loop.io(), "smoke-test", "smoke-test-box", link_server.url() + "/ws/agent", "k");
    loop.call([&] { link.start(); });
    ASSERT_TRUE(link_server.wait_for_frames(1, 10s));

    CycleOperations ops;
    ops.generate_test_plans = [](SmokeTestAPI&, const ProjectRecord&) -> boost::asio::awaitable<void> { co_return; };
    // The project marked "explode" in the listing.
    ops.run_replay_for_project = [](const ProjectRecord& project, SmokeTestAPI&) -> boost::asio::awaitable<void> {
        if (project.id_text() == "p2") throw Error("plan file is not JSON");
        co_return;
    };
    SmokeTestAPI api(projects.base_url(), "k");
    WorkCycle cycle(api, with_link_status(std::move(ops), link));
    loop.await(cycle.run_pass());
    loop.call([&] { link.send_heartbeat(); });  // a marker: everything before it has been sent
    ASSERT_TRUE(link_server.wait_for_frames(9, 10s));
    loop.await(link.stop());

    std::vector<std::string> got;
    for (const auto& f : link_server.texts_of(0)) got.push_back(without_timestamp(f));
    auto status = [](const std::string& data) {
        return R"({"type": "status", "component": "smoke-test", "instance_id": "smoke-test-box", "data": )" + data +
               R"(, "timestamp": "T"})";
    };
    const std::string idle = status(R"({"status": "idle"})");
    EXPECT_THAT(got, ElementsAre(status(R"({"status": "online"})"),
                                 status(R"({"status": "busy", "task": "plan_generation", "detail": {"title": ")" +
                                        std::string(78, 'a') + R"(\u00e9\ud83d\ude00"}})"),
                                 idle,
                                 status(R"({"status": "busy", "task": "smoke_test", "detail": {"project_id": "7", "demo_url": "https://demo.example/a"}})"),
                                 idle,
                                 // the failing project: no idle after it, and the phase ends there
                                 status(R"({"status": "busy", "task": "smoke_test", "detail": {"project_id": "p2", "demo_url": "https://demo.example/b"}})"),
                                 status(R"({"status": "busy", "task": "smoke_test", "detail": {"test_url": "https://test.example/\u00e9"}})"),
                                 idle,
                                 R"({"type": "heartbeat", "component": "smoke-test", "instance_id": "smoke-test-box", "data": {}, "timestamp": "T"})"));
}
