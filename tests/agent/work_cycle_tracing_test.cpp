// The work cycle's transactions as the error-tracking service receives them: names cut in code
// points, operations, the project tag, and a failed project's transaction marked as failed.
#include <gtest/gtest.h>

#include "agent/work_cycle.hpp"
#include "core/errors.hpp"
#include "plan/records.hpp"
#include "services/projects/smoke_test_api.hpp"
#include "error_tracking/sentry.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/fake_sentry.hpp"
#include "testing/run_coro.hpp"

using namespace smoke;
using smoke::testing::FakeHttpServer;
using smoke::testing::FakeSentry;
using smoke::testing::json_reply;
using smoke::testing::run_coro;
using namespace std::chrono_literals;

namespace {

CycleOperations failing_on(std::string failing_id) {
    CycleOperations ops;
    ops.generate_test_plans = [failing_id](SmokeTestAPI&, const ProjectRecord& project) -> boost::asio::awaitable<void> {
        if (project.id_text() == failing_id) throw Error("LLM answer was not JSON");
        co_return;
    };
    ops.run_replay_for_project = [failing_id](const ProjectRecord& project, SmokeTestAPI&) -> boost::asio::awaitable<void> {
        if (project.id_text() == failing_id) throw Error("plan file is not JSON");
        co_return;
    };
    return ops;
}

struct Want {
    std::string name;
    std::string op;
    std::string project_id;
    std::string status;
};

class WorkCycleTracing : public ::testing::Test {
protected:
    void SetUp() override { init_sentry(sentry.dsn(), "smoke-test"); }
    void TearDown() override { shutdown_sentry(); }

    void expect_transactions(const std::vector<Want>& want) {
        ASSERT_TRUE(flush_sentry(10s));
        auto got = sentry.transactions();
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(want[i].name);
            EXPECT_EQ(got[i]["transaction"], want[i].name);
            EXPECT_EQ(got[i]["contexts"]["trace"]["op"], want[i].op);
            EXPECT_EQ(got[i]["contexts"]["trace"]["status"], want[i].status);
            EXPECT_EQ(got[i]["tags"]["project_id"], want[i].project_id);
            EXPECT_EQ(got[i]["tags"]["component"], "smoke-test");
        }
    }

    FakeSentry sentry;
    FakeHttpServer server;
};

TEST_F(WorkCycleTracing, PlanGenerationPerProject) {
    std::string title;
    for (int i = 0; i < 60; ++i) title += "\xc3\xa9";  // 60 code points, 120 bytes
    std::string cut;
    for (int i = 0; i < 50; ++i) cut += "\xc3\xa9";
    Json projects = Json::array({Json{{"id", 5}, {"title", title}}, Json{{"title", "No id"}}, Json{{"id", "x"}},
                                 Json{{"id", "boom"}, {"title", "Fails"}}, Json{{"id", "after"}, {"title", "Never"}}});
    server.route("GET", "/api/v1/smoke-test/projects-needing-plans", json_reply(to_plain_text(projects)));
    SmokeTestAPI api(server.base_url(), "k");
    WorkCycle cycle(api, failing_on("boom"));
    run_coro(cycle.plan_generation_phase());
    expect_transactions({{"plan_gen:" + cut, "agent.plan_generation", "5", "ok"},
                         {"plan_gen:No id", "agent.plan_generation", "", "ok"},
                         {"plan_gen:", "agent.plan_generation", "x", "ok"},
                         {"plan_gen:Fails", "agent.plan_generation", "boom", "internal_error"}});
    // The phase's own ERROR line follows as an event, tagged with the failure's type.
    auto events = sentry.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["tags"]["exception_type"], "Error");
    EXPECT_FALSE(events[0]["tags"].contains("project_id"));
}

TEST_F(WorkCycleTracing, SmokeTestPerProject) {
    std::string long_url = "https://demo.example/" + std::string(30, 'a') + "/tail";
    Json projects = Json::array({Json{{"id", 1}, {"demo_url", long_url}}, Json{{"id", 2}, {"demo_url", "http://short/"}},
                                 Json{{"id", 3}}, Json{{"id", "boom"}, {"demo_url", "http://fails/"}}});
    server.route("GET", "/api/v1/projects", json_reply(to_plain_text(projects)));
    SmokeTestAPI api(server.base_url(), "k");
    WorkCycle cycle(api, failing_on("boom"));
    run_coro(cycle.smoke_test_phase());
    expect_transactions({{"smoke_test:" + long_url.substr(0, 40), "agent.smoke_test", "1", "ok"},
                         {"smoke_test:http://short/", "agent.smoke_test", "2", "ok"},
                         {"smoke_test:http://fails/", "agent.smoke_test", "boom", "internal_error"}});
}

TEST_F(WorkCycleTracing, DeploymentTestingOpensNone) {
    server.route("GET", "/api/v1/smoke-test/projects-in-testing",
                 json_reply(R"([{"project_id": 1, "plan_id": 2, "test_url": "http://t/"}])"));
    server.set_fallback([](const auto&) { return json_reply("[]"); });
    SmokeTestAPI api(server.base_url(), "k");
    WorkCycle cycle(api, failing_on(""));
    run_coro(cycle.deployment_testing_phase());
    ASSERT_TRUE(flush_sentry(10s));
    EXPECT_GE(server.requests().size(), 2u);  // the entry was worked on
    EXPECT_TRUE(sentry.transactions().empty());
}

}  // namespace
