// The work cycle's phases against a fake projects server: what each phase asks, logs and reports,
// and how each failure boundary holds. The per-project work is recorded, not performed, here.
#include <gtest/gtest.h>

#include "services/projects/smoke_test_api.hpp"
#include "agent/work_cycle.hpp"
#include "core/errors.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coro.hpp"
#include "testing/fake_http_server.hpp"

using namespace smoke;
using smoke::testing::LogCapture;
using smoke::testing::FakeHttpServer;
using smoke::testing::json_reply;
using smoke::testing::run_coro;

namespace {

// Stands in for the per-project work and notes what the cycle asked for. Its functions capture
// this object, so it must outlive the cycle; each test declares it before the WorkCycle, which is
// then destroyed first.
struct Recorder {
    std::vector<std::string> calls;
    std::vector<std::string> statuses;
    // Project id -> how its smoke test fails ("explode", "driver_gone").
    std::map<std::string, std::string> failures;

    // The tests that never reach a replay leave the argument out. Calling the empty function would
    // throw std::bad_function_call.
    CycleOperations ops(std::function<ReplayResult(const Json&)> replay = {}) {
        CycleOperations o;
        o.generate_test_plans = [this](SmokeTestAPI&, const ProjectRecord& project) -> boost::asio::awaitable<void> {
            calls.push_back("generate " + project.id_text());
            co_return;
        };
        o.run_replay_for_project = [this](const ProjectRecord& project, SmokeTestAPI&) -> boost::asio::awaitable<void> {
            // Noted before any failure is thrown, so a project that fails still appears in calls.
            calls.push_back("smoke " + project.id_text());
            // The lookup adds an empty entry for an id not listed, and an empty text matches
            // neither flag, so that project succeeds.
            const std::string failure = failures[project.id_text()];
            if (failure == "explode") throw Error("plan file is not JSON");
            if (failure == "driver_gone") throw ConnectError("Failed to connect to 127.0.0.1 port 9515");
            co_return;
        };
        // The plan as the engine would get it, written back as JSON.
        o.replay_plan = [replay](const Plan& plan, bool headless, const RunEvidence*) {
            // Checked inside the replay, so it holds for each plan the cycle runs.
            EXPECT_TRUE(headless);
            return replay(plan.to_json());
        };
        o.send_status = [this](const std::string& status, const std::string& task, const Json& detail) {
            statuses.push_back(status + "|" + task + "|" + to_plain_text(detail));
        };
        return o;
    }
};

std::vector<std::string> info_and_up(const smoke::testing::LogCapture& c) { return c.lines(); }

// Ids are the numbers 1 to count, and the records have no name, only what the phase needs to pick
// a project.
Json projects_with_demo(int count) {
    Json list = Json::array();
    for (int i = 1; i <= count; ++i) list.push_back(Json{{"id", i}, {"demo_url", "http://demo/" + std::to_string(i)}});
    return list;
}

}  // namespace

TEST(WorkCycle, QuietPassWhenNothingToDo) {
    FakeHttpServer server;
    // Each of the three phases gets an empty list, and an empty list must cause neither a log line
    // nor a status.
    server.set_fallback([](const auto&) { return json_reply("[]"); });
    SmokeTestAPI api(server.base_url(), "k");
    Recorder rec;
    WorkCycle cycle(api, rec.ops());
    LogCapture capture;
    run_coro(cycle.run_pass());
    EXPECT_TRUE(capture.records().empty());
    EXPECT_TRUE(rec.statuses.empty());
    auto got = server.requests();
    // Exactly three requests, one for each phase; their order below is the order of the phases in
    // a pass.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].target, "/api/v1/smoke-test/projects-needing-plans");
    EXPECT_EQ(got[1].target, "/api/v1/projects?milestone=smoke_test_started");
    EXPECT_EQ(got[2].target, "/api/v1/smoke-test/projects-in-testing");
}

TEST(WorkCycle, PlanGenerationPhaseInServerOrder) {
    FakeHttpServer server;
    // Builds a title of 30 x, 20 é and 40 y. That is 90 code points but 110 bytes in UTF-8, so a
    // cut counted in bytes would end at a different place from one counted in code points.
    std::string long_title(30, 'x');
    for (int i = 0; i < 20; ++i) long_title += "é";  // 30 + 20 code points... and more below
    long_title += std::string(40, 'y');              // 90 code points in all
    // The ids come as b, then a, so sorting them would show in the calls. The second record has no
    // title, which must give an empty one in the status.
    server.route("GET", "/api/v1/smoke-test/projects-needing-plans",
                 json_reply(to_plain_text(Json::array({Json{{"id", "b"}, {"title", long_title}}, Json{{"id", "a"}}}))));
    SmokeTestAPI api(server.base_url(), "k");
    Recorder rec;
    WorkCycle cycle(api, rec.ops());
    LogCapture capture;
    run_coro(cycle.plan_generation_phase());
    EXPECT_EQ(info_and_up(capture), std::vector<std::string>{"INFO Found 2 project(s) needing test plans"});
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"generate b", "generate a"}));
    // The cut keeps 80 code points: 30 x, 20 é and the first 30 of the 40 y. A cut at 80 bytes
    // would keep only 10 y, because each é takes two bytes. The é is expected as an escape, since
    // the status text is written in plain ASCII.
    std::string cut = std::string(30, 'x');
    for (int i = 0; i < 20; ++i) cut += "\\u00e9";
    cut += std::string(30, 'y');
    EXPECT_EQ(rec.statuses, (std::vector<std::string>{"busy|plan_generation|{\"title\":\"" + cut + "\"}", "idle||{}",
                                                      "busy|plan_generation|{\"title\":\"\"}", "idle||{}"}));
}

TEST(WorkCycle, PhaseFailureMessages) {
    struct Case {
        const char* name;
        std::function<void(FakeHttpServer&)> setup;
        bool dead_server;
        std::string phase1;  // expected line prefix
        std::string phase2;
        bool phase2_report;
    };
    // The first phase puts every failure under one prefix, while the second tells them apart: an
    // error status gives its code, an unreachable server gives a warning, and anything else is an
    // unexpected error. Only that last kind carries a report in the second phase.
    const std::vector<Case> cases = {
        {"error status", [](FakeHttpServer& s) { s.set_fallback([](const auto&) { return json_reply("{}", 500); }); }, false,
         "ERROR Plan generation error: Server error '500 Internal Server Error' for url 'http://", "ERROR API error: 500", false},
        {"not JSON", [](FakeHttpServer& s) { s.set_fallback([](const auto&) { return smoke::testing::text_reply("hello"); }); },
         false, "ERROR Plan generation error: parse error", "ERROR Unexpected error: parse error", true},
        {"unexpected shape", [](FakeHttpServer& s) { s.set_fallback([](const auto&) { return json_reply("[1, 2]"); }); }, false,
         "ERROR Plan generation error: expected a project record to be an object", "ERROR Unexpected error: expected a project record", true},
        {"not listening", [](FakeHttpServer&) {}, true, "ERROR Plan generation error: Failed to connect",
         "WARNING Cannot reach projects API — will retry", false},
    };
    for (const auto& c : cases) {
        std::string base;
        auto server = std::make_unique<FakeHttpServer>();
        c.setup(*server);
        // Read while the server still exists, because the next line may destroy it and the client
        // needs the address all the same.
        base = server->base_url();
        // Destroying the server leaves nothing listening on its port, so connecting is refused.
        if (c.dead_server) server.reset();
        SmokeTestAPI api(base, "k");
        Recorder rec;
        WorkCycle cycle(api, rec.ops());
        LogCapture capture;
        run_coro(cycle.run_pass());
        std::vector<smoke::testing::CapturedLine> lines;
        // Info lines are dropped, so the first two left are those of the plan generation and smoke
        // test phases. The deployment phase may add more, hence the lower bound on the count.
        for (auto& l : capture.records())
            if (l.level >= log::Level::warning) lines.push_back(l);
        ASSERT_GE(lines.size(), 2u) << c.name;
        auto l1 = std::string(log::level_name(lines[0].level)) + " " + lines[0].message;
        auto l2 = std::string(log::level_name(lines[1].level)) + " " + lines[1].message;
        // A search for the prefix from position 0 gives 0 only when the line starts with it. The
        // rest, such as the URL with its port, differs from run to run.
        EXPECT_EQ(l1.rfind(c.phase1, 0), 0u) << c.name << ": " << l1;
        EXPECT_FALSE(lines[0].report.empty()) << c.name;  // logged with the failure's report
        EXPECT_EQ(l2.rfind(c.phase2, 0), 0u) << c.name << ": " << l2;
        EXPECT_EQ(!lines[1].report.empty(), c.phase2_report) << c.name;
        // The failures come from reading the lists, so no project's work may have started. That
        // the second line exists at all shows that a failed first phase does not end the pass.
        EXPECT_TRUE(rec.calls.empty()) << c.name;
    }
}

TEST(WorkCycle, SmokeTestPhaseTestsTheFirstTenWithDemoUrls) {
    FakeHttpServer server;
    Json list = projects_with_demo(12);
    // Goes in between projects 3 and 4. With the empty URL added at the end, the list has 14
    // entries, of which 12 count. Neither of the two may use up one of the ten places, so project
    // 10 must still be tested.
    list.insert(list.begin() + 3, Json{{"id", 99}, {"name", "no demo"}});
    list.push_back(Json{{"id", 100}, {"demo_url", ""}});
    server.route("GET", "/api/v1/projects", json_reply(to_plain_text(list)));
    SmokeTestAPI api(server.base_url(), "k");
    Recorder rec;
    WorkCycle cycle(api, rec.ops());
    LogCapture capture;
    run_coro(cycle.smoke_test_phase());
    auto lines = info_and_up(capture);
    // One opening line and one for each of the ten projects; the recorder does the work without
    // logging.
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0], "INFO Found 12 project(s) with demo URLs for smoke testing");
    std::vector<std::string> expected_calls;
    for (int i = 1; i <= 10; ++i) {
        EXPECT_EQ(lines[i], "INFO Smoke testing project " + std::to_string(i));
        expected_calls.push_back("smoke " + std::to_string(i));
    }
    EXPECT_EQ(rec.calls, expected_calls);
    // Busy and idle for each of the ten projects.
    ASSERT_EQ(rec.statuses.size(), 20u);
    EXPECT_EQ(rec.statuses[0], R"(busy|smoke_test|{"project_id":"1","demo_url":"http://demo/1"})");
    EXPECT_EQ(rec.statuses[1], "idle||{}");
}

// A failure that leaves a project's smoke test ends the phase as an unexpected error, whatever its
// kind: a refused connection to the browser driver is not the projects server being unreachable.
TEST(WorkCycle, FailureInsideAProjectEndsThePhaseWithoutIdle) {
    struct Case {
        const char* flag;
        int count;
        int failing;  // 0-based position of the failing project
        std::string line;
    };
    const std::vector<Case> cases = {
        {"explode", 3, 1, "Unexpected error: plan file is not JSON"},
        {"driver_gone", 2, 0, "Unexpected error: Failed to connect to 127.0.0.1 port 9515"},
    };
    // Each failure is thrown out of the recorder's smoke test, after the project list was read
    // without trouble.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flag);
        FakeHttpServer server;
        Json list = projects_with_demo(c.count);
        server.route("GET", "/api/v1/projects", json_reply(to_plain_text(list)));
        SmokeTestAPI api(server.base_url(), "k");
        Recorder rec;
        // Positions count from 0 and ids from 1, so position 1 is project "2".
        rec.failures[std::to_string(c.failing + 1)] = c.flag;
        WorkCycle cycle(api, rec.ops());
        LogCapture capture;
        run_coro(cycle.smoke_test_phase());
        std::vector<std::string> expected_calls;
        // The failing project is included, as its call is noted before it throws. With position 1
        // the calls are "smoke 1" and "smoke 2", and project 3 is not reached.
        for (int i = 1; i <= c.failing + 1; ++i) expected_calls.push_back("smoke " + std::to_string(i));
        EXPECT_EQ(rec.calls, expected_calls);  // the projects after it wait for the next pass
        // Each project before the failing one leaves busy and idle, and the failing one only busy.
        // Position 1 gives 2 * 1 + 1 = 3 statuses, position 0 gives 1.
        ASSERT_EQ(rec.statuses.size(), static_cast<std::size_t>(2 * c.failing + 1));
        EXPECT_EQ(rec.statuses.back().rfind("busy|", 0), 0u);  // the status stays busy
        auto line = capture.find(c.line);
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(line->level, log::Level::error);
        // The prefix is added by the phase, so only the text after it, the exception's own
        // message, is looked for in the report.
        EXPECT_NE(line->report.find(c.line.substr(std::string("Unexpected error: ").size())), std::string::npos);
        EXPECT_FALSE(capture.has("Cannot reach projects API — will retry"));
    }
}

TEST(WorkCycle, DeploymentTesting) {
    FakeHttpServer server;
    // The first two entries must leave no trace: no log line, no status and no write. The last two
    // differ in whether they have an approved plan.
    server.route("GET", "/api/v1/smoke-test/projects-in-testing",
                 json_reply(to_plain_text(Json::array({
                     Json{{"project_id", "p1"}, {"plan_id", "d1"}},                        // no test_url: skipped
                     Json{{"project_id", "p2"}, {"plan_id", "d2"}, {"test_url", ""}},      // empty: skipped
                     Json{{"project_id", "p3"}, {"plan_id", "d3"}, {"test_url", "http://t3"}},  // no approved plan
                     Json{{"project_id", "p4"}, {"plan_id", "d4"}, {"test_url", "http://t4"}},
                 }))));
    // With its only plan not approved, nothing is replayed for p3, yet the project is still
    // completed and logged as ALL PASSED.
    server.route("GET", "/api/v1/projects/p3/smoke-test/plans",
                 json_reply(R"([{"id": "x", "name": "draft", "steps": [], "approved": false}])"));
    // One plan for each outcome: s1 passes, s2 fails and has no name, so the log calls it
    // "unknown", s3 throws, and s4 lacks the approved flag, which counts as not approved.
    server.route("GET", "/api/v1/projects/p4/smoke-test/plans",
                 json_reply(R"([{"id": "s1", "name": "Smoke", "steps": [], "approved": true},
                                {"id": "s2", "steps": [], "approved": true},
                                {"id": "s3", "name": "Broken", "steps": [], "approved": true},
                                {"id": "s4", "name": "Unapproved", "steps": []}])"));
    // Answers the run reports and the status changes, which have no route of their own.
    server.set_fallback([](const auto&) { return json_reply("{}"); });
    SmokeTestAPI api(server.base_url(), "k");
    Recorder rec;
    std::vector<Json> replayed;
    WorkCycle cycle(api, rec.ops([&](const Json& plan) {
        // Noted before s3 throws, so three plans are recorded although only two give a result.
        replayed.push_back(plan);
        if (plan["id"] == "s3") throw Error("browser crashed");
        ReplayResult r;
        r.total_steps = 2;
        // For s1 this gives 2 passed and 0 failed, so all passed; for s2 it gives 1 and 1, which
        // is logged as FAILED: 1/2.
        r.passed = plan["id"] == "s1" ? 2 : 1;
        r.failed = 2 - r.passed;
        r.all_passed = r.failed == 0;
        return r;
    }));
    LogCapture capture;
    run_coro(cycle.deployment_testing_phase());
    // A plan that throws is logged as an error for that plan alone. The project still reaches its
    // closing line, which says SOME FAILED.
    EXPECT_EQ(info_and_up(capture), (std::vector<std::string>{
                                                 "INFO Running smoke tests against http://t3 (project p3)",
                                                 "INFO Testing complete for project p3 — ALL PASSED",
                                                 "INFO Running smoke tests against http://t4 (project p4)",
                                                 "INFO Running plan 'Smoke' against http://t4",
                                                 "INFO Plan 'Smoke' PASSED: 2/2",
                                                 "INFO Running plan 'unknown' against http://t4",
                                                 "INFO Plan 'unknown' FAILED: 1/2",
                                                 "INFO Running plan 'Broken' against http://t4",
                                                 "ERROR Plan 'Broken' failed: browser crashed",
                                                 "INFO Testing complete for project p4 — SOME FAILED",
                                             }));
    // s1, s2 and s3; the plans that were not approved never get this far.
    ASSERT_EQ(replayed.size(), 3u);
    EXPECT_EQ(replayed[0]["base_url"], "http://t4");  // the agent's copy carries the test URL
    std::vector<std::string> writes;
    for (auto& r : server.requests())
        if (r.method != "GET") writes.push_back(r.method + " " + r.target + " " + r.body);
    // Two run reports and two completed deployments. The plan that threw has no run report, and p4
    // is marked test_complete even though plans failed.
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[0], R"(PATCH /api/v1/devops/plans/d3 {"status":"test_complete"})");
    // Only the start of the body is compared, so the fields after the step counts are left open
    // here.
    EXPECT_EQ(writes[1].rfind(R"(POST /api/v1/smoke-test/plans/s1/run {"passed":true,"total_steps":2,"passed_steps":2)", 0), 0u) << writes[1];
    EXPECT_EQ(writes[2].rfind(R"(POST /api/v1/smoke-test/plans/s2/run {"passed":false)", 0), 0u) << writes[2];
    EXPECT_EQ(writes[3], R"(PATCH /api/v1/devops/plans/d4 {"status":"test_complete"})");
    // Idle follows for p4 too: an exception from a replay is caught for its plan, unlike one that
    // leaves a project in the smoke test phase, where the status stays busy.
    EXPECT_EQ(rec.statuses, (std::vector<std::string>{R"(busy|smoke_test|{"test_url":"http://t3"})", "idle||{}",
                                                      R"(busy|smoke_test|{"test_url":"http://t4"})", "idle||{}"}));
}

TEST(WorkCycle, DeploymentEntryOfUnexpectedShapeEndsThePhase) {
    FakeHttpServer server;
    // The first entry is a string where an object is needed. The second is well formed, to show
    // that it is not handled once the first has failed.
    server.route("GET", "/api/v1/smoke-test/projects-in-testing",
                 json_reply(R"(["oops", {"project_id": "p", "plan_id": "d", "test_url": "http://t"}])"));
    server.set_fallback([](const auto&) { return json_reply("[]"); });
    SmokeTestAPI api(server.base_url(), "k");
    Recorder rec;
    WorkCycle cycle(api, rec.ops());
    LogCapture capture;
    run_coro(cycle.deployment_testing_phase());
    auto lines = capture.records();
    // A single line is expected, so no project was announced before the error.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message.rfind("Testing error: ", 0), 0u);
    EXPECT_FALSE(lines[0].report.empty());
    // No deployment may be marked as complete when the phase ends this way.
    for (auto& r : server.requests()) EXPECT_NE(r.method, "PATCH");
}
