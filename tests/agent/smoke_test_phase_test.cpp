// The smoke-test phase of the work cycle with the real project smoke test wired in. The demo pages
// answer 503, so the generic smoke test ends at its probe and no browser starts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "agent/project_smoke_test.hpp"
#include "services/projects/smoke_test_api.hpp"
#include "agent/work_cycle.hpp"
#include "core/errors.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"
#include "testing/fake_http_server.hpp"

namespace smoke {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using testing::LogCapture;
using testing::FakeHttpServer;
using testing::json_reply;
using testing::run_coro;

// Holds both fake servers, the plans folder and the records of one test. The functions from ops()
// capture this object's address, so it must stay in place and outlive the WorkCycle; the tests
// declare it first for that reason.
struct Harness {
    FakeHttpServer projects;
    FakeHttpServer demo;
    testing::TempDir plans_dir{"smoke-phase"};
    // A reference into plans_dir, so plans_dir has to be declared, and therefore built, before it.
    const fs::path& plans = plans_dir.path();
    std::vector<std::string> statuses;
    std::vector<std::string> replayed;

    Harness() {
        demo.set_fallback([](const auto&) { return testing::html_reply("<h1>503 Service Unavailable</h1>", 503); });
        // Any GET without a route of its own gets an empty list, so a project has no plans on the
        // server; other methods get an empty object.
        projects.set_fallback([](const testing::RecordedRequest& r) { return json_reply(r.method == "GET" ? "[]" : "{}"); });
    }

    CycleOperations ops() {
        CycleOperations o;
        // Stands in for the engine: it notes the plan's name and reports a pass, so an entry in
        // replayed means a plan got as far as being replayed.
        ReplayFunction replay = [this](const Plan& plan, bool, const RunEvidence*) {
            replayed.push_back(plan.name.plain());
            ReplayResult r;
            r.plan = plan.name.plain();
            r.all_passed = true;
            return r;
        };
        // A copy for the lambda to hold by value, rather than the reference member.
        fs::path dir = plans;
        // Not a coroutine itself: it hands its copies to the coroutine's own parameters.
        o.run_replay_for_project = [replay, dir](const ProjectRecord& project, SmokeTestAPI& api) {
            return run_replay_for_project(project, api, replay, dir);
        };
        // Joins status, task and detail with bars, so one string comparison covers a whole status
        // message.
        o.send_status = [this](const std::string& status, const std::string& task, const Json& detail) {
            statuses.push_back(status + "|" + task + "|" + to_plain_text(detail));
        };
        return o;
    }

    void awaiting(const Json& list) { projects.route("GET", "/api/v1/projects", json_reply(to_plain_text(list))); }
};

std::vector<std::string> agent_lines(const testing::LogCapture& capture) { return capture.lines_of("smoke-test-agent"); }

TEST(SmokeTestPhase, TwelveProjectsWithDemoUrlsOnlyTheFirstTenTested) {
    Harness h;
    Json list = Json::array();
    // All twelve have a demo URL, so only the limit of ten can keep a project out.
    for (int i = 1; i <= 12; ++i)
        list.push_back(Json{{"id", i}, {"name", "Project " + std::to_string(i)}, {"demo_url", h.demo.base_url() + "/demo/" + std::to_string(i)}});
    h.awaiting(list);
    SmokeTestAPI api(h.projects.base_url(), "k");
    WorkCycle cycle(api, h.ops());
    LogCapture capture;
    run_coro(cycle.smoke_test_phase());

    // The expected lists are built in the order of the work: one opening line, then three lines
    // for each of ten projects, 31 in all, with two statuses for each project, 20 in all.
    std::vector<std::string> expected = {"INFO Found 12 project(s) with demo URLs for smoke testing"};
    std::vector<std::string> demo_paths, plan_lists, statuses;
    for (int i = 1; i <= 10; ++i) {
        std::string id = std::to_string(i);
        std::string url = h.demo.base_url() + "/demo/" + id;
        expected.push_back("INFO Smoke testing project " + id);
        expected.push_back("INFO No plan found, running generic smoke test for " + url);
        expected.push_back("INFO Project " + id + ": FAILED (load=n/a)");
        demo_paths.push_back("/demo/" + id);
        plan_lists.push_back("/api/v1/projects/" + id + "/smoke-test/plans");
        // Busy carries the project's id as a string although the list sent it as a number; idle
        // has no task and an empty detail.
        statuses.push_back(R"(busy|smoke_test|{"project_id":")" + id + R"(","demo_url":")" + url + R"("})");
        statuses.push_back("idle||{}");
    }
    EXPECT_THAT(agent_lines(capture), ElementsAreArray(expected));
    EXPECT_EQ(h.statuses, statuses);

    // Each demo page was probed once, by the probe alone; projects 11 and 12 were never touched.
    std::vector<std::string> seen;
    for (auto& r : h.demo.requests()) {
        seen.push_back(r.path);
        EXPECT_EQ(r.header("User-Agent"), "smoke-test-agent");
    }
    EXPECT_EQ(seen, demo_paths);
    std::vector<std::string> asked;
    // The project list request is dropped. What remains must be one GET of the plans for each
    // tested project, which also shows that nothing was written back to the server.
    for (auto& r : h.projects.requests())
        if (r.path != "/api/v1/projects") asked.push_back(r.method + " " + r.path);
    std::vector<std::string> expected_asked;
    for (auto& p : plan_lists) expected_asked.push_back("GET " + p);
    EXPECT_EQ(asked, expected_asked);
    EXPECT_TRUE(h.replayed.empty());
}

TEST(SmokeTestPhase, InvalidPlanFileEndsThePhaseWithTheStatusLeftBusy) {
    Harness h;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the phase reads it. The name is what the project name "Broken Shop" is looked up as.
    std::ofstream(h.plans / "broken-shop.json") << "{ not json";
    Json list = Json::array({
        Json{{"id", 1}, {"name", "Broken Shop"}, {"demo_url", h.demo.base_url() + "/one"}},
        Json{{"id", 2}, {"name", "Next"}, {"demo_url", h.demo.base_url() + "/two"}},
    });
    h.awaiting(list);
    SmokeTestAPI api(h.projects.base_url(), "k");
    WorkCycle cycle(api, h.ops());
    LogCapture capture;
    run_coro(cycle.smoke_test_phase());

    auto lines = agent_lines(capture);
    // Stops the test here if the count differs, as the checks below index up to lines[3].
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "INFO Found 2 project(s) with demo URLs for smoke testing");
    EXPECT_EQ(lines[1], "INFO Smoke testing project 1");
    EXPECT_EQ(lines[2], "INFO Found local plan 'broken-shop' for project 1");
    EXPECT_THAT(lines[3], ::testing::StartsWith("ERROR Unexpected error: "));
    // The error is the last record, and its report names the exception type, which the log line
    // checked above does not show.
    auto captured = capture.records();
    EXPECT_THAT(captured.back().report, ::testing::HasSubstr("JsonError"));
    // One status only: the error leaves the phase before the idle message would be sent for
    // project 1, and project 2 never gets a busy one.
    EXPECT_EQ(h.statuses, (std::vector<std::string>{R"(busy|smoke_test|{"project_id":"1","demo_url":")" +
                                                    h.demo.base_url() + R"(/one"})"}));
    // The unreadable local plan does not fall back to the generic smoke test, so the demo page is
    // not probed.
    EXPECT_TRUE(h.demo.requests().empty());
    EXPECT_TRUE(h.projects.requests_to("/api/v1/projects/2/smoke-test/plans").empty());
}

}  // namespace
}  // namespace smoke
