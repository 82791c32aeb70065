// The deployment-testing phase with the real replay engine on a fake browser: what each approved
// plan asks of the browser, what reaches the projects server, and a stop that ends a replay.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/agent_main.hpp"
#include "agent/work_cycle.hpp"
#include "core/stop.hpp"
#include "replayer/replay_engine.hpp"
#include "services/projects/smoke_test_api.hpp"
#include "testing/fake_browser.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coro.hpp"

namespace smoke {
namespace {

using namespace std::chrono_literals;
using smoke::testing::FakeBrowsers;
using smoke::testing::FakeHttpServer;
using smoke::testing::FakePage;
using smoke::testing::json_reply;
using smoke::testing::LogCapture;
using smoke::testing::run_coro;

const std::string kShop = "http://shop.test/";

Json plan_record(const std::string& id, const std::string& name, bool approved, const std::string& selector) {
    Json steps = Json::array({Json{{"action", "navigate"}, {"url", kShop}},
                              Json{{"action", "assert"}, {"selector", selector}, {"check", "text"}}});
    return Json{{"id", id}, {"name", name}, {"approved", approved}, {"steps", std::move(steps)}};
}

class DeploymentPhase : public ::testing::Test {
protected:
    void SetUp() override {
        browsers.page(kShop, FakePage{"Shop", {{"#title", "Shop"}}, {}});
        browsers.hang_on("#slow");
        Json entries = Json::array({Json{{"project_id", "p1"}, {"plan_id", "d1"}, {"test_url", kShop}},
                                    Json{{"project_id", "p2"}, {"plan_id", "d2"}, {"test_url", kShop}}});
        server.route("GET", "/api/v1/smoke-test/projects-in-testing", json_reply(to_plain_text(entries)));
        server.route("GET", "/api/v1/projects/p2/smoke-test/plans", json_reply("[]"));
        server.set_fallback([](const auto&) { return json_reply("{}"); });
    }

    void serve_plans(const Json& plans) {
        server.route("GET", "/api/v1/projects/p1/smoke-test/plans", json_reply(to_plain_text(plans)));
    }

    // The agent's own operations, with the replay engine opening the fake browser.
    CycleOperations operations(const StopToken& stop) {
        AgentConfig config;
        config.plans_dir = "/nonexistent-plans";
        config.stop = stop;
        CycleOperations ops = default_operations(config);
        BrowserFactory factory = browsers.factory();
        ops.replay_plan = [factory, stop](const Plan& plan, bool headless, const RunEvidence*) {
            ReplayOptions options;
            options.browser = factory;
            options.stop = stop;
            options.pause = [](int, std::chrono::milliseconds) {};
            return replay_plan_with(plan, headless, options);
        };
        return ops;
    }

    std::vector<smoke::testing::RecordedRequest> writes() const {
        std::vector<smoke::testing::RecordedRequest> out;
        for (auto& r : server.requests())
            if (r.method != "GET") out.push_back(r);
        return out;
    }

    FakeBrowsers browsers;
    FakeHttpServer server;
};

TEST_F(DeploymentPhase, ReplaysApprovedPlansSubmitsRunsAndMarksComplete) {
    serve_plans(Json::array({plan_record("good", "Home", true, "#title"), plan_record("bad", "Missing", true, "#nope"),
                             plan_record("draft", "Draft", false, "#title")}));
    SmokeTestAPI api(server.base_url(), "k");
    WorkCycle cycle(api, operations({}));
    LogCapture capture;
    run_coro(cycle.deployment_testing_phase());

    EXPECT_EQ(capture.lines_of("smoke-test-agent"),
              (std::vector<std::string>{
                  "INFO Running smoke tests against " + kShop + " (project p1)",
                  "INFO Running plan 'Home' against " + kShop,
                  "INFO Plan 'Home' PASSED: 2/2",
                  "INFO Running plan 'Missing' against " + kShop,
                  "INFO Plan 'Missing' FAILED: 1/2",
                  "INFO Testing complete for project p1 — SOME FAILED",
                  "INFO Running smoke tests against " + kShop + " (project p2)",
                  "INFO Testing complete for project p2 — ALL PASSED",
              }));
    // Each approved plan had a headless browser of its own, closed after its run; the draft none.
    EXPECT_EQ(browsers.commands(),
              (std::vector<std::string>{"open browser headless", "page load limit 30s", "navigate " + kShop,
                                        "wait #title present", "text #title", "quit", "open browser headless",
                                        "page load limit 30s", "navigate " + kShop, "wait #nope present", "quit"}));

    auto sent = writes();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].target, "/api/v1/smoke-test/plans/good/run");
    Json good = parse_json(sent[0].body);
    EXPECT_EQ(good["passed"], true);
    EXPECT_EQ(good["passed_steps"], 2);
    EXPECT_EQ(good["step_results"][1]["actual"], "Shop");
    EXPECT_EQ(sent[1].target, "/api/v1/smoke-test/plans/bad/run");
    Json bad = parse_json(sent[1].body);
    EXPECT_EQ(bad["passed"], false);
    EXPECT_EQ(bad["failed_steps"], 1);
    ASSERT_EQ(bad["errors"].size(), 1u);
    EXPECT_EQ(bad["errors"][0], "Step 2 (assert): timeout: css selector \"#nope\" was not present within 10000 ms");
    EXPECT_EQ(sent[2].method + " " + sent[2].target + " " + sent[2].body,
              R"(PATCH /api/v1/devops/plans/d1 {"status":"test_complete"})");
    EXPECT_EQ(sent[3].method + " " + sent[3].target + " " + sent[3].body,
              R"(PATCH /api/v1/devops/plans/d2 {"status":"test_complete"})");
}

// A test URL that names no site cannot take the plan's addresses: the plan fails before any browser
// starts, nothing is submitted for it, and the deployment is still marked complete, as failed.
TEST_F(DeploymentPhase, TestUrlWithoutSchemeFailsThePlanItWouldMove) {
    const Json entries = Json::array({Json{{"project_id", "p1"}, {"plan_id", "d1"}, {"test_url", "staging.shop.test"}}});
    server.route("GET", "/api/v1/smoke-test/projects-in-testing", json_reply(to_plain_text(entries)));
    serve_plans(Json::array({plan_record("good", "Home", true, "#title")}));
    SmokeTestAPI api(server.base_url(), "k");
    WorkCycle cycle(api, operations({}));
    LogCapture capture;
    run_coro(cycle.deployment_testing_phase());

    EXPECT_EQ(capture.lines_of("smoke-test-agent"),
              (std::vector<std::string>{
                  "INFO Running smoke tests against staging.shop.test (project p1)",
                  "INFO Running plan 'Home' against staging.shop.test",
                  "ERROR Plan 'Home' failed: the base URL 'staging.shop.test' is not an absolute address with a scheme",
                  "INFO Testing complete for project p1 — SOME FAILED",
              }));
    EXPECT_TRUE(browsers.commands().empty());
    auto sent = writes();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method + " " + sent[0].target, "PATCH /api/v1/devops/plans/d1");
}

// The agent's stop ends a replay where it is: no further step runs and no run is submitted.
TEST_F(DeploymentPhase, StopEndsTheReplayInHandAndSubmitsNoRun) {
    Json slow = plan_record("slow", "Slow", true, "#title");
    slow["steps"][1] = Json{{"action", "wait"}, {"selector", "#slow"}};
    for (int i = 0; i < 20; ++i) slow["steps"].push_back(Json{{"action", "navigate"}, {"url", kShop}});
    serve_plans(Json::array({slow}));
    StopSource stop;
    SmokeTestAPI api(server.base_url(), "k");
    WorkCycle cycle(api, operations(stop.get_token()));
    LogCapture capture{std::string(REPLAYER_LOGGER)};

    std::thread stopper([&] {
        // A guard against a hang; not a measure of speed.
        if (browsers.wait_for_command("wait #slow present", 30s)) stop.request_stop();
    });
    run_coro(cycle.deployment_testing_phase());
    stopper.join();

    EXPECT_EQ(browsers.commands(),
              (std::vector<std::string>{"open browser headless", "page load limit 30s", "navigate " + kShop,
                                        "wait #slow present", "quit"}));
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"INFO Step 1: Navigate to " + kShop, "INFO Step 2: Wait for #slow"}));
    for (const auto& r : writes()) EXPECT_EQ(r.target.find("/run"), std::string::npos) << r.target;
}

// A replay that the agent's own operations start after its stop opens no browser at all.
TEST_F(DeploymentPhase, AgentOperationsStartNoReplayOnceStopped) {
    serve_plans(Json::array({plan_record("good", "Home", true, "#title")}));
    StopSource stop;
    stop.request_stop();
    AgentConfig config;
    config.plans_dir = "/nonexistent-plans";
    config.stop = stop.get_token();
    SmokeTestAPI api(server.base_url(), "k");
    WorkCycle cycle(api, default_operations(config));
    LogCapture capture;
    run_coro(cycle.deployment_testing_phase());

    auto agent = capture.lines_of("smoke-test-agent");
    EXPECT_NE(std::find(agent.begin(), agent.end(), "ERROR Plan 'Home' failed: the replay was stopped"), agent.end());
    EXPECT_TRUE(capture.lines_of(std::string(REPLAYER_LOGGER)).empty());
    for (const auto& r : writes()) EXPECT_EQ(r.target.find("/run"), std::string::npos) << r.target;
}

}  // namespace
}  // namespace smoke
