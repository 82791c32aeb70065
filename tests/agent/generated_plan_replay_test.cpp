// A generated plan replays: the LLM stand-in writes both plans in the prompt's vocabulary for the
// sample application, generation converts and uploads them to the stand-in projects server, and
// the replay engine runs each uploaded plan in a real headless Chromium with every step passing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "agent/plan_generation.hpp"
#include "services/projects/smoke_test_api.hpp"
#include "replayer/replay_engine.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coro.hpp"
#include "testing/fake_http_server.hpp"
#include "tools/standin/llm_standin.hpp"
#include "tools/standin/sample_app.hpp"
#include "tools/standin/standin_projects.hpp"

using namespace smoke;
using smoke::testing::FakeHttpServer;
using smoke::testing::run_coro;

namespace {

TEST(GeneratedPlanReplay, EveryStepPassesAgainstTheSampleApp) {
    // One loopback server plays all three parts, as the local stand-in does.
    FakeHttpServer server;
    const std::string app = server.base_url() + "/app/";
    Json seed = Json::object();
    seed["project_details"] = Json{{"p-1", Json{{"name", "Sample Shop"}, {"demo_url", "{{STANDIN}}/app/"}}}};
    standin::StandinProjects projects(standin::with_base_url(seed, server.base_url()));
    projects.attach(server);
    standin::attach_sample_app(server);
    standin::attach_llm_standin(server, app);

    SmokeTestAPI api(server.base_url(), "agent-key");
    const Json project = Json{{"id", "p-1"}};
    run_coro(generate_test_plans(api, ProjectRecord::from_json(project), LlmAccess{"sk-local", server.base_url()}));

    ASSERT_EQ(server.requests_to("/v1/messages").size(), 1u);
    Json created = projects.reported()["created_plans"];
    ASSERT_EQ(created.size(), 2u);
    for (const Json& entry : created) {
        const Json& plan = entry["plan"];
        SCOPED_TRACE(plan["name"].get<std::string>());
        EXPECT_EQ(plan["base_url"], app);
        ReplayResult result = replay_plan(Plan::from_json(plan), true);
        for (const StepResult& s : result.step_results)
            EXPECT_TRUE(s.ok) << "step " << s.step << " (" << text_of(s.action) << ") " << s.error.value_or("assertion failed");
        EXPECT_TRUE(result.all_passed);
        EXPECT_EQ(result.total_steps, static_cast<int>(plan["steps"].size()));
        EXPECT_EQ(result.passed, result.total_steps);
        EXPECT_TRUE(result.errors.empty());
        // The expected texts were read back where the engine could read them.
        for (std::size_t i = 0; i < result.step_results.size(); ++i) {
            const Json& step = plan["steps"][i];
            if (step.value("check", "") == "text") {
                ASSERT_TRUE(result.step_results[i].actual.has_value()) << i;
                EXPECT_NE(result.step_results[i].actual->find(step["value"].is_string() ? step["value"].get<std::string>() : ""),
                          std::string::npos)
                    << "step " << i + 1 << ": " << *result.step_results[i].actual;
            }
        }
    }
    // The browser loaded the sample application's pages.
    EXPECT_FALSE(server.requests_to("/app/").empty());
    EXPECT_FALSE(server.requests_to("/app/form").empty());
    EXPECT_FALSE(server.requests_to("/app/delayed").empty());
}

}  // namespace
