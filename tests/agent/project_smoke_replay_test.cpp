// The project smoke test with the real replay engine: a server plan and a local plan file replayed in
// headless Chromium against pages on 127.0.0.1, and what reaches the fake projects server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "agent/project_smoke_test.hpp"
#include "services/projects/smoke_test_api.hpp"
#include "replayer/replay_engine.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"
#include "testing/fake_http_server.hpp"

namespace smoke {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::LogCapture;
using testing::FakeHttpServer;
using testing::json_reply;
using testing::run_coro;

// The engine as the cycle calls it, keeping no evidence.
const ReplayFunction replay_plain = [](const Plan& plan, bool headless, const RunEvidence*) {
    return replay_plan(plan, headless);
};

// The data: icon keeps the browser from asking the server for /favicon.ico, so a test can list
// exactly what the page requested. The page has #welcome but no #basket, and the steps below rely
// on both facts.
const char* kShop = R"(<!doctype html><html><head><title>Shop</title><link rel="icon" href="data:,"></head>
<body><h1 id="welcome">Welcome</h1></body></html>)";

// Each test plays two servers against each other: projects hands out plans and receives results,
// while app serves the pages the browser opens. Keeping them apart lets a test count page loads
// and reports separately.
class ProjectSmokeReplay : public ::testing::Test {
protected:
    void SetUp() override {
        app.route("GET", "/shop", testing::html_reply(kShop));
        // A GET without a route answers an empty array, which reads as a project without plans, so
        // a test that sets no plan list ends up at the local file. Posts get an empty object as
        // their answer.
        projects.set_fallback([](const testing::RecordedRequest& r) { return json_reply(r.method == "GET" ? "[]" : "{}"); });
    }

    // Three steps: the page opens, its heading is visible, an element it lacks has no text.
    Json steps() const {
        // The addresses are absolute, so these steps need no base URL. Replayed in full they give
        // two passes and one failure, because kShop has no #basket; the first two alone pass.
        return Json::array({
            Json{{"action", "navigate"}, {"url", app.base_url() + "/shop"}, {"description", "open the shop"}},
            Json{{"action", "assert"}, {"selector", "#welcome"}, {"description", "heading shows"}},
            Json{{"action", "assert"}, {"selector", "#basket"}, {"check", "text"}, {"description", "basket shows"}},
        });
    }
    // Keeps the bare message without its level, in the order logged, and drops what other loggers
    // wrote during the replay.
    std::vector<std::string> agent_lines() const {
        std::vector<std::string> out;
        for (auto& l : capture.records())
            if (l.logger == "smoke-test-agent") out.push_back(l.message);
        return out;
    }

    FakeHttpServer projects;
    FakeHttpServer app;
    testing::TempDir plans_dir{"smoke-replay"};
    // This reference is bound to plans_dir.path(), and members are initialised in declaration
    // order, so it has to stay below plans_dir.
    const fs::path& plans = plans_dir.path();
    LogCapture capture;
};

// Follows one approved plan from the server's list through the browser and back as a submitted
// run. The third step fails on purpose, so both the passed and the failed form of a step result
// are checked.
TEST_F(ProjectSmokeReplay, ServerPlanReplayedForRealAndItsRunSubmitted) {
    Json plan = Json::object();
    plan["id"] = "plan-1";
    plan["name"] = "Shop smoke";
    plan["approved"] = true;
    plan["steps"] = steps();
    projects.route("GET", "/api/v1/projects/21/smoke-test/plans", json_reply(to_plain_text(Json::array({plan}))));
    SmokeTestAPI api(projects.base_url(), "k");
    Json project{{"id", 21}, {"name", "Shop"}, {"demo_url", app.base_url() + "/shop"}};

    run_coro(run_replay_for_project(ProjectRecord::from_json(project), api, replay_plain, plans));

    EXPECT_EQ(app.requests_to("/shop").size(), 1u);  // the browser, once; no generic probe
    auto got = projects.requests();
    // The four requests are the plan list, the line announcing the replay, the run and the outcome
    // line, in that order. The assertion stops the test before got[2] and got[3] could be read out
    // of range.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[2].method + " " + got[2].path, "POST /api/v1/smoke-test/plans/plan-1/run");
    Json run = parse_json(got[2].body);
    EXPECT_EQ(run["passed"], false);
    EXPECT_EQ(run["total_steps"], 3);
    EXPECT_EQ(run["passed_steps"], 2);
    EXPECT_EQ(run["failed_steps"], 1);
    ASSERT_EQ(run["step_results"].size(), 3u);
    // The step's own time is measured, so only its kind is fixed; the other members are exact.
    Json first = run["step_results"][0];
    ASSERT_TRUE(first.contains("duration_ms"));
    EXPECT_TRUE(first["duration_ms"].is_number_integer());
    EXPECT_GE(first["duration_ms"].get<long long>(), 0);
    // With the measured time removed the whole object can be compared, so an unexpected extra
    // member in a passed step fails the test as surely as a wrong value.
    first.erase("duration_ms");
    EXPECT_EQ(first, (Json{{"step", 1}, {"action", "navigate"}, {"description", "open the shop"}, {"ok", true}}));
    EXPECT_EQ(run["step_results"][1]["ok"], true);
    EXPECT_EQ(run["step_results"][2]["ok"], false);
    ASSERT_EQ(run["errors"].size(), 1u);
    // Step numbers count from one, so the result at index 2 is reported as step 3. Only the prefix
    // is compared; the reason after it is worded by the engine.
    EXPECT_THAT(run["errors"][0].get<std::string>(), StartsWith("Step 3 (assert): "));
    EXPECT_EQ(parse_json(got[3].body)["message"], "Plan 'Shop smoke' FAILED: 2/3 steps passed");
    // The agent's own log says "2/3 passed" where the project's log line says "2/3 steps passed";
    // the two texts are checked separately.
    EXPECT_THAT(agent_lines(), ElementsAre("Replaying plan 'Shop smoke' for project 21", "Plan replay FAILED: 2/3 passed"));
}

// No plan list is routed here, so the server answers with an empty one and the file is found
// through the project name: "My Shop" leads to my-shop.json.
TEST_F(ProjectSmokeReplay, LocalPlanFileReplayedForRealAndOnlyLogged) {
    Json plan = Json::object();
    plan["name"] = "my-shop";
    plan["steps"] = Json::array({steps()[0], steps()[1]});
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before the replay reads it.
    std::ofstream(plans / "my-shop.json") << to_plan_file_text(plan);
    SmokeTestAPI api(projects.base_url(), "k");
    Json project{{"id", 22}, {"name", "My Shop"}, {"demo_url", app.base_url() + "/shop"}};

    run_coro(run_replay_for_project(ProjectRecord::from_json(project), api, replay_plain, plans));

    EXPECT_EQ(app.requests_to("/shop").size(), 1u);
    // The single request is the plan list. A run or a log line posted for a local plan would raise
    // the count.
    ASSERT_EQ(projects.requests().size(), 1u);
    EXPECT_EQ(projects.requests()[0].path, "/api/v1/projects/22/smoke-test/plans");
    EXPECT_THAT(agent_lines(), ElementsAre("Found local plan 'my-shop' for project 22", "Local plan replay PASSED: 2/2 passed"));
}

// Relative addresses resolve against the plan's own base_url, else the project's demo URL.
TEST_F(ProjectSmokeReplay, RelativeAddressesResolveAgainstThePlansBaseElseTheDemoUrl) {
    // The same page is served under two paths, so the path the browser asks for shows which base
    // was used.
    app.route("GET", "/demo/home", testing::html_reply(kShop));
    app.route("GET", "/own/home", testing::html_reply(kShop));
    // Against a base ending in "/demo/" this address becomes /demo/home?from=plan. The closing
    // slash of the base matters: without it, URL resolution would replace the last path segment
    // instead of adding to it.
    const Json relative_steps = Json::array({Json{{"action", "navigate"}, {"url", "home?from=plan"}},
                                             Json{{"action", "assert"}, {"selector", "#welcome"}, {"check", "text"},
                                                  {"value", "Welcome"}}});
    // Both plans share the same steps and differ in their base: p-demo has none and takes the
    // project's demo URL, while p-own brings "/own/", which wins over it.
    const Json plans = Json::array({
        Json{{"id", "p-demo"}, {"name", "Demo base"}, {"approved", true}, {"steps", relative_steps}},
        Json{{"id", "p-own"}, {"name", "Own base"}, {"approved", true}, {"base_url", app.base_url() + "/own/"},
             {"steps", relative_steps}},
    });
    projects.route("GET", "/api/v1/projects/23/smoke-test/plans", json_reply(to_plain_text(plans)));
    SmokeTestAPI api(projects.base_url(), "k");
    Json project{{"id", 23}, {"name", "Shop"}, {"demo_url", app.base_url() + "/demo/"}};

    run_coro(run_replay_for_project(ProjectRecord::from_json(project), api, replay_plain, plans_dir.path()));

    std::vector<std::string> opened;
    for (const auto& r : app.requests()) opened.push_back(r.target);
    // The comparison covers everything the app server received, with query strings, so it also
    // proves the order of the plans and that each page was loaded once.
    EXPECT_EQ(opened, (std::vector<std::string>{"/demo/home?from=plan", "/own/home?from=plan"}));
    for (const char* id : {"p-demo", "p-own"}) {
        SCOPED_TRACE(id);
        auto runs = projects.requests_to(std::string("/api/v1/smoke-test/plans/") + id + "/run");
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(parse_json(runs[0].body)["passed"], true) << runs[0].body;
    }
}

// A release renamed the order button's id. The recorded plan finds the button by its role and name and
// says so once on the project's log; the plan whose selectors all still work adds no such line.
TEST_F(ProjectSmokeReplay, ARunThatHealedPostsOneLineListingItsHeals) {
    // The button's id is place-order-2, so the recorded #place-order matches nothing. The second
    // button makes the role alone ambiguous, so the name has to decide. The onsubmit handler stops
    // the click from submitting the form and reloading the page, and the confirmation is present
    // from the start, so it can be checked without a click.
    app.route("GET", "/order", testing::html_reply(R"(<!doctype html><html><head><title>Order</title>
<link rel="icon" href="data:,"></head><body><form id="order" onsubmit="return false">
<button id="place-order-2" type="submit">Place order</button><button type="button">Subscribe</button></form>
<p id="confirmation">Order confirmed</p></body></html>)"));
    const Json open = Json{{"action", "navigate"}, {"url", app.base_url() + "/order"}};
    // The selector and the fingerprint both carry the old id; the role and name alternative is
    // what still fits the page.
    const Json click = Json{
        {"action", "click"},
        {"selector", "#place-order"},
        {"description", "Click the 'Place order' button"},
        {"alternatives", Json::array({Json{{"by", "role"}, {"role", "button"}, {"name", "Place order"}}})},
        {"fingerprint", Json{{"tag", "button"}, {"type", "submit"}, {"role", "button"}, {"name", "Place order"},
                             {"text", "Place order"}, {"attributes", Json{{"id", "place-order"}}}}}};
    const Json check = Json{{"action", "assert"}, {"selector", "#confirmation"}, {"check", "text"},
                            {"value", "Order confirmed"}};
    // The second plan leaves out the click, so none of its selectors needs healing and it counts
    // two steps instead of three.
    const Json plans = Json::array({
        Json{{"id", "p-heal"}, {"name", "Checkout"}, {"approved", true}, {"steps", Json::array({open, click, check})}},
        Json{{"id", "p-plain"}, {"name", "Confirmation"}, {"approved", true}, {"steps", Json::array({open, check})}},
    });
    projects.route("GET", "/api/v1/projects/31/smoke-test/plans", json_reply(to_plain_text(plans)));
    SmokeTestAPI api(projects.base_url(), "k");
    Json project{{"id", 31}, {"name", "Shop"}, {"demo_url", app.base_url() + "/order"}};

    run_coro(run_replay_for_project(ProjectRecord::from_json(project), api, replay_plain, plans_dir.path()));

    std::vector<std::string> lines;
    for (const auto& r : projects.requests_to("/api/v1/projects/31/logs"))
        lines.push_back(parse_json(r.body)["message"].get<std::string>());
    // The heal line comes after its own plan's outcome and before the next plan starts. It counts
    // steps from one, so the click at index 1 is step 2.
    EXPECT_THAT(lines, ElementsAre("Replaying test plan: Checkout", "Plan 'Checkout' PASSED: 3/3 steps passed",
                                   "Plan 'Checkout' healed 1 selector(s), for review: step 2 '#place-order' -> "
                                   "'#place-order-2' (by role)",
                                   "Replaying test plan: Confirmation", "Plan 'Confirmation' PASSED: 2/2 steps passed"));
    auto healed_run = projects.requests_to("/api/v1/smoke-test/plans/p-heal/run");
    ASSERT_EQ(healed_run.size(), 1u);
    // The submitted run carries the same heal as data on the step itself, with the old selector,
    // the new one and the way it was found.
    EXPECT_EQ(parse_json(healed_run[0].body)["step_results"][1]["healed"],
              (Json{{"from", "#place-order"}, {"to", "#place-order-2"}, {"by", "role"}}));
    auto plain_run = projects.requests_to("/api/v1/smoke-test/plans/p-plain/run");
    ASSERT_EQ(plain_run.size(), 1u);
    for (const Json& step : parse_json(plain_run[0].body)["step_results"]) EXPECT_FALSE(step.contains("healed"));
}

}  // namespace
}  // namespace smoke
