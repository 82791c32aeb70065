// The deployment-testing phase end to end in headless Chromium: the agent's own operations replay the
// approved plans against loopback pages, submit their runs and mark the deployment complete. The
// phase's other cases run with a fake browser in deployment_phase_test.
#include <gtest/gtest.h>

#include "agent/agent_main.hpp"
#include "services/projects/smoke_test_api.hpp"
#include "agent/work_cycle.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coro.hpp"
#include "testing/fake_http_server.hpp"

using namespace smoke;
using smoke::testing::LogCapture;
using smoke::testing::FakeHttpServer;
using smoke::testing::json_reply;
using smoke::testing::run_coro;

TEST(DeploymentPhaseInChromium, ReplaysApprovedPlansSubmitsRunsAndMarksComplete) {
    FakeHttpServer site;
    site.route("GET", "/shop", smoke::testing::html_reply(
                                   "<!doctype html><html><head><title>Shop</title><link rel=\"icon\" href=\"data:,\"></head>"
                                   "<body><h1 id=\"title\">Shop</h1></body></html>"));
    const std::string shop = site.base_url() + "/shop";

    FakeHttpServer server;
    Json entries = Json::array({Json{{"project_id", "p1"}, {"plan_id", "d1"}, {"test_url", shop}},
                                Json{{"project_id", "p2"}, {"plan_id", "d2"}, {"test_url", shop}}});
    Json plans = Json::array({
        Json{{"id", "good"}, {"name", "Home"}, {"approved", true},
             {"steps", Json::array({Json{{"action", "navigate"}, {"url", shop}},
                                    Json{{"action", "assert"}, {"selector", "#title"}, {"check", "text"}}})}},
        Json{{"id", "bad"}, {"name", "Missing"}, {"approved", true},
             {"steps", Json::array({Json{{"action", "navigate"}, {"url", shop}},
                                    Json{{"action", "assert"}, {"selector", "#nope"}, {"check", "text"}}})}},
        Json{{"id", "draft"}, {"name", "Draft"}, {"approved", false}, {"steps", Json::array()}},
    });
    server.route("GET", "/api/v1/smoke-test/projects-in-testing", json_reply(to_plain_text(entries)));
    server.route("GET", "/api/v1/projects/p1/smoke-test/plans", json_reply(to_plain_text(plans)));
    server.route("GET", "/api/v1/projects/p2/smoke-test/plans", json_reply("[]"));
    server.set_fallback([](const auto&) { return json_reply("{}"); });

    SmokeTestAPI api(server.base_url(), "k");
    AgentConfig config;
    config.plans_dir = "/nonexistent-plans";
    WorkCycle cycle(api, default_operations(config));
    LogCapture capture;
    run_coro(cycle.deployment_testing_phase());

    std::vector<std::string> agent_lines = capture.lines_of("smoke-test-agent");
    EXPECT_EQ(agent_lines, (std::vector<std::string>{
                               "INFO Running smoke tests against " + shop + " (project p1)",
                               "INFO Running plan 'Home' against " + shop,
                               "INFO Plan 'Home' PASSED: 2/2",
                               "INFO Running plan 'Missing' against " + shop,
                               "INFO Plan 'Missing' FAILED: 1/2",
                               "INFO Testing complete for project p1 — SOME FAILED",
                               "INFO Running smoke tests against " + shop + " (project p2)",
                               "INFO Testing complete for project p2 — ALL PASSED",
                           }));

    std::vector<smoke::testing::RecordedRequest> writes;
    for (auto& r : server.requests())
        if (r.method != "GET") writes.push_back(r);
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[0].target, "/api/v1/smoke-test/plans/good/run");
    Json good = parse_json(writes[0].body);
    EXPECT_EQ(good["passed"], true);
    EXPECT_EQ(good["passed_steps"], 2);
    EXPECT_EQ(good["step_results"][1]["actual"], "Shop");
    EXPECT_EQ(good["screenshots"], Json::array());
    EXPECT_EQ(good["duration_ms"], 0);
    EXPECT_EQ(writes[1].target, "/api/v1/smoke-test/plans/bad/run");
    Json bad = parse_json(writes[1].body);
    EXPECT_EQ(bad["passed"], false);
    EXPECT_EQ(bad["failed_steps"], 1);
    ASSERT_EQ(bad["errors"].size(), 1u);
    EXPECT_EQ(bad["errors"][0].get<std::string>().rfind("Step 2 (assert): no such element", 0), 0u);
    EXPECT_EQ(writes[2].method + " " + writes[2].target + " " + writes[2].body,
              R"(PATCH /api/v1/devops/plans/d1 {"status":"test_complete"})");
    EXPECT_EQ(writes[3].method + " " + writes[3].target + " " + writes[3].body,
              R"(PATCH /api/v1/devops/plans/d2 {"status":"test_complete"})");
}
