// The projects-server client against a loopback fake: paths, headers, bodies and failure handling.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>

#include "agent/agent_config.hpp"
#include "agent/heartbeat.hpp"
#include "agent/server_calls.hpp"
#include "services/projects/smoke_test_api.hpp"
#include "core/process.hpp"
#include "core/errors.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coro.hpp"
#include "testing/fake_http_server.hpp"

using namespace smoke;
using smoke::testing::FakeHttpServer;
using smoke::testing::json_reply;
using smoke::testing::run_coro;

namespace {

// The counts and the errors are picked to be traced into the body that BodiesAndHeaders expects:
// passed 1 becomes "passed_steps":1 and failed 2 becomes "failed_steps":2. Only one of the three
// steps has a result, and its description and duration stay at their defaults, which the body
// shows as "" and 0.
ReplayResult failed_run() {
    ReplayResult r;
    r.plan = "Checkout";
    r.total_steps = 3;
    r.passed = 1;
    r.failed = 2;
    r.errors = {"Step 2 (click): no such element", "Step 3 (assert): assertion failed"};
    StepResult s1;
    s1.step = 1;
    s1.action = "navigate";
    s1.ok = true;
    r.step_results.push_back(s1);
    r.all_passed = false;
    return r;
}

// Every operation once, in a fixed order, so the recorded paths can be compared as a list.
boost::asio::awaitable<void> call_everything(SmokeTestAPI& api) {
    // One id is a number and the others are strings; both kinds must land in the path without
    // quotes, as /projects/7 and /projects/p-1.
    const Json seven = 7, p1 = std::string("p-1"), plan9 = std::string("plan-9"), deploy3 = std::string("deploy-3");
    NewPlan plan;
    plan.name = "Smoke";
    // The single step has nothing but an action, so the created plan's body also shows that no
    // default fields are added: [{"action":"note"}].
    plan.steps = steps_from_json(Json::array({Json{{"action", "note"}}}));
    plan.base_url = "http://demo.test";
    const std::string line = "Replaying test plan: Smoke";
    const ReplayResult run = failed_run();
    co_await api.get_projects_needing_plans();
    co_await api.get_project_details(seven);
    co_await api.create_plan(seven, plan);
    co_await api.get_projects_awaiting_smoke_test();
    co_await api.get_smoke_plans(p1);
    co_await api.submit_smoke_result(plan9, run);
    co_await api.post_log(p1, line);
    co_await api.get_projects_in_testing();
    co_await api.mark_testing_complete(deploy3);
    // In this ordinary literal the escape is the letter itself, so the record holds a non-ASCII
    // character. The body check for this call expects it escaped again.
    const Json record = Json{{"passed", true}, {"url", "http://demo.test/caf\u00e9"}};
    co_await api.post_smoke_result(p1, record);
}

// Listings get an empty list, writes a created record.
FakeHttpServer& answer_everything(FakeHttpServer& server) {
    // The choice goes by method alone. The project details call is a GET too and so gets a list,
    // and the PATCH gets the created record; both must be accepted, or call_everything would stop
    // there and the later requests would be missing from the recorded list.
    server.set_fallback([](const smoke::testing::RecordedRequest& r) {
        return json_reply(r.method == "GET" ? "[]" : R"({"id": "new-1"})");
    });
    return server;
}

// A plan with no steps, for tests where only the server's answer decides the outcome.
NewPlan empty_plan() {
    NewPlan plan;
    plan.name = "n";
    plan.base_url = "u";
    return plan;
}

}  // namespace

TEST(SmokeTestApi, PathsUnderDifferentBaseUrls) {
    // The entries stand in the order of the calls in call_everything, because the loop below
    // compares by index. A call added there needs its line here at the same position, and the
    // indices used in BodiesAndHeaders move with it.
    const std::vector<std::string> expected = {
        "GET /api/v1/smoke-test/projects-needing-plans",
        "GET /api/v1/devagent/projects/7",
        "POST /api/v1/projects/7/smoke-test/plans",
        "GET /api/v1/projects?milestone=smoke_test_started",
        "GET /api/v1/projects/p-1/smoke-test/plans",
        "POST /api/v1/smoke-test/plans/plan-9/run",
        "POST /api/v1/projects/p-1/logs",
        "GET /api/v1/smoke-test/projects-in-testing",
        "PATCH /api/v1/devops/plans/deploy-3",
        "POST /api/v1/projects/p-1/smoke-test",
    };
    struct Case {
        std::string suffix;  // appended to the fake's base URL
        std::string prefix;  // expected in front of every path
    };
    // The base URL may end in a slash or carry a path of its own. With "/studio/" the first target
    // must be /studio/api/v1/smoke-test/projects-needing-plans: the prefix is kept and the slash
    // is not doubled. Each case starts a new fake, so its recorded requests begin at index 0.
    for (const Case& c : {Case{"", ""}, Case{"/", ""}, Case{"/studio", "/studio"}, Case{"/studio/", "/studio"}}) {
        FakeHttpServer server;
        answer_everything(server);
        SmokeTestAPI api(server.base_url() + c.suffix, "secret-key");
        run_coro(call_everything(api));
        auto got = server.requests();
        // This must stop the test on a mismatch, since the loop indexes got by the length of
        // expected.
        ASSERT_EQ(got.size(), expected.size()) << c.suffix;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // Each entry is split at its first space: "GET /api/..." has it at 3, so the method is
            // the first three characters and the target starts at 4.
            auto space = expected[i].find(' ');
            EXPECT_EQ(got[i].method, expected[i].substr(0, space)) << c.suffix;
            EXPECT_EQ(got[i].target, c.prefix + expected[i].substr(space + 1)) << c.suffix;
            EXPECT_EQ(got[i].header("X-Agent-Key"), "secret-key");
        }
    }
}

TEST(SmokeTestApi, BodiesAndHeaders) {
    FakeHttpServer server;
    answer_everything(server);
    // An empty key does not drop the header. The loop below checks its presence apart from its
    // value, so a header that is absent cannot pass for one that is empty.
    SmokeTestAPI api(server.base_url(), "");
    run_coro(call_everything(api));
    auto got = server.requests();
    ASSERT_EQ(got.size(), 10u);
    for (const auto& r : got) {
        EXPECT_TRUE(r.has_header("X-Agent-Key")) << r.target;
        EXPECT_EQ(r.header("X-Agent-Key"), "") << r.target;
        // Requests without a body, such as the listings, are left out: nothing is asked of their
        // content type.
        if (!r.body.empty()) {
            EXPECT_EQ(r.header("Content-Type"), "application/json") << r.target;
        }
    }
    // Bodies are compared as text, so the order of the keys and the lack of blanks are part of the
    // check. The indices follow call_everything: 2 is the created plan, 5 the run, 6 the log line,
    // 8 the completion and 9 the free-form record.
    EXPECT_EQ(got[2].body, R"({"name":"Smoke","steps":[{"action":"note"}],"base_url":"http://demo.test"})");
    EXPECT_EQ(got[5].body,
              R"({"passed":false,"total_steps":3,"passed_steps":1,"failed_steps":2,)"
              R"("step_results":[{"step":1,"action":"navigate","description":"","ok":true,"duration_ms":0}],)"
              R"("screenshots":[],"duration_ms":0,)"
              R"("errors":["Step 2 (click): no such element","Step 3 (assert): assertion failed"]})");
    EXPECT_EQ(got[6].body, R"({"message":"Replaying test plan: Smoke","log_type":"smoke_test"})");
    EXPECT_EQ(got[8].body, R"({"status":"test_complete"})");
    EXPECT_EQ(got[9].body, R"({"passed":true,"url":"http://demo.test/caf\u00e9"})");
    // One client, kept connections.
    EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST(SmokeTestApi, IdentifiersCannotChangeThePath) {
    FakeHttpServer server;
    answer_everything(server);
    SmokeTestAPI api(server.base_url(), "k");
    // Three ids that would alter the request line if pasted in as they are: one with a slash and a
    // query mark, one that is a parent-directory segment, and one with a letter outside ASCII,
    // whose two UTF-8 bytes become %C3%A9.
    const Json climbing = std::string("../admin?x=1"), dots = std::string(".."), cafe = std::string("café");
    run_coro(api.get_smoke_plans(climbing));
    run_coro(api.post_log(dots, "m"));
    run_coro(api.get_smoke_plans(cafe));
    auto got = server.requests();
    ASSERT_EQ(got.size(), 3u);
    // Request lines stay ASCII.
    EXPECT_EQ(got[2].target, "/api/v1/projects/caf%C3%A9/smoke-test/plans");
    // The slash, the question mark and the equals sign are escaped, so the whole id stays one path
    // segment and starts no query. Its leading dots stay plain because the segment is more than
    // dots.
    EXPECT_EQ(got[0].target, "/api/v1/projects/..%2Fadmin%3Fx%3D1/smoke-test/plans");
    // An id that is nothing but two dots gets the dots escaped as well; left plain, the segment
    // would mean the parent directory.
    EXPECT_EQ(got[1].target, "/api/v1/projects/%2E%2E/logs");
}

TEST(SmokeTestApi, FailuresByOperation) {
    FakeHttpServer server;
    // Every request gets a 500 with a well-formed JSON body, so it is the status and not the
    // parsing that makes the calls fail.
    server.set_fallback([](const smoke::testing::RecordedRequest&) { return json_reply(R"({"detail":"boom"})", 500); });
    SmokeTestAPI api(server.base_url(), "k");

    // Listings that fail the call keep the status distinguishable.
    try {
        // Caught by hand instead of with EXPECT_THROW, because the status inside the exception is
        // checked too.
        run_coro(api.get_projects_needing_plans());
        FAIL() << "expected a failure";
    } catch (const HttpStatusError& e) {
        EXPECT_EQ(e.status(), 500);
    }
    const NewPlan plan = empty_plan();
    EXPECT_THROW(run_coro(api.create_plan(Json(1), plan)), HttpStatusError);
    // Every operation reports the status; what it means is the cycle's business.
    EXPECT_THROW(run_coro(api.get_smoke_plans(Json(1))), HttpStatusError);
    EXPECT_THROW(run_coro(api.get_projects_in_testing()), HttpStatusError);
    EXPECT_THROW(run_coro(api.submit_smoke_result(Json(1), ReplayResult{})), HttpStatusError);
    EXPECT_THROW(run_coro(api.mark_testing_complete(Json(1))), HttpStatusError);
    EXPECT_THROW(run_coro(api.post_log(Json(1), "x")), HttpStatusError);

    // The capture starts after the direct calls, so only what the wrappers below log is judged.
    smoke::testing::LogCapture capture;
    // The cycle reads failed lists as empty and drops refused side-channel writes without a trace.
    EXPECT_TRUE(run_coro(approved_plans_or_none(api, Json(1))).empty());
    EXPECT_TRUE(run_coro(deployments_or_none(api)).empty());
    // These three have no expectation of their own: an exception that got out of one of them would
    // fail the test.
    run_coro(submit_run(api, Json(1), ReplayResult{}));
    run_coro(mark_complete(api, Json(1)));
    run_coro(post_project_log(api, Json(1), "x"));
    // A refusal by status leaves no log line at all. ServerNotListening shows the contrast, where
    // two of the same calls log an error.
    EXPECT_TRUE(capture.records().empty());
}

TEST(SmokeTestApi, AnswersThatAreNotJson) {
    FakeHttpServer server;
    // The answer is HTML, so the failure comes from parsing and has to be a JsonError, which
    // callers can tell from HttpStatusError. approved_plans_or_none turns this kind into an empty
    // list as well.
    server.set_fallback([](const smoke::testing::RecordedRequest&) { return smoke::testing::text_reply("<html>oops</html>"); });
    SmokeTestAPI api(server.base_url(), "k");
    EXPECT_THROW(run_coro(api.get_projects_awaiting_smoke_test()), JsonError);
    EXPECT_THROW(run_coro(api.get_smoke_plans(Json(1))), JsonError);
    EXPECT_TRUE(run_coro(approved_plans_or_none(api, Json(1))).empty());
    // A success without a JSON body is still a failed creation.
    server.set_fallback([](const smoke::testing::RecordedRequest&) { return json_reply("", 201); });
    const NewPlan plan = empty_plan();
    EXPECT_THROW(run_coro(api.create_plan(Json(1), plan)), JsonError);
}

TEST(SmokeTestApi, ServerNotListening) {
    std::string dead;
    {
        // The fake runs only to obtain an address. Leaving the block destroys it, and the URL kept
        // in the outer string then points to a port where it no longer listens.
        FakeHttpServer server;
        dead = server.base_url();
    }
    SmokeTestAPI api(dead, "k");
    EXPECT_THROW(run_coro(api.get_projects_needing_plans()), ConnectError);
    EXPECT_THROW(run_coro(api.get_smoke_plans(Json(1))), ConnectError);
    EXPECT_THROW(run_coro(api.submit_smoke_result(Json(1), ReplayResult{})), ConnectError);
    EXPECT_THROW(run_coro(api.post_log(Json(1), "x")), ConnectError);

    // The same five wrappers as in FailuresByOperation, now with a failed connection. Still none
    // of them throws, but the result and the completion are logged while both listings and the
    // project log line stay silent, which makes two records in call order.
    smoke::testing::LogCapture capture;
    EXPECT_TRUE(run_coro(approved_plans_or_none(api, Json(1))).empty());
    EXPECT_TRUE(run_coro(deployments_or_none(api)).empty());
    run_coro(submit_run(api, Json(1), ReplayResult{}));
    run_coro(mark_complete(api, Json(1)));
    run_coro(post_project_log(api, Json(1), "x"));
    auto lines = capture.records();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, log::Level::error);
    EXPECT_EQ(lines[0].logger, "smoke-test-agent");
    // rfind with position 0 asks whether the message starts with this text. What follows the colon
    // is the connection error's own wording and is not fixed here.
    EXPECT_EQ(lines[0].message.rfind("Failed to submit smoke result: ", 0), 0u) << lines[0].message;
    EXPECT_EQ(lines[1].message.rfind("Failed to mark testing complete: ", 0), 0u) << lines[1].message;
}

TEST(Heartbeat, BodyHeaderAndPlainConcatenation) {
    // Unlike SmokeTestAPI, the heartbeat joins base URL and path as they are: with the suffix "/"
    // the target becomes //api/v1/heartbeat, and the test holds on to that.
    for (std::string suffix : {"", "/"}) {
        FakeHttpServer server;
        server.set_fallback([](const smoke::testing::RecordedRequest&) { return json_reply("{}"); });
        AgentConfig config;
        config.projects_api_url = server.base_url() + suffix;
        config.agent_api_key = "hb-key";
        config.instance_id = "smoke-test-" + host_name();
        run_coro(send_heartbeat(config));
        auto got = server.requests();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].method, "POST");
        EXPECT_EQ(got[0].target, suffix + "/api/v1/heartbeat");
        EXPECT_EQ(got[0].header("X-Agent-Key"), "hb-key");
        EXPECT_EQ(got[0].header("Content-Type"), "application/json");
        // The instance id is sent as configured, while the hostname is not in the config set up
        // here, so send_heartbeat has to supply it.
        EXPECT_EQ(got[0].body, R"({"component":"smoke-test","instance_id":"smoke-test-)" + host_name() +
                                   R"(","hostname":")" + host_name() + R"("})");
    }
}

TEST(Heartbeat, LoopWaitsTheIntervalAfterEachPost) {
    FakeHttpServer server;
    // A slow answer: the next heartbeat must wait for it and then the whole interval.
    server.set_fallback([](const smoke::testing::RecordedRequest&) {
        auto r = json_reply("{}");
        // With the 150 ms interval below, this delay makes 250 ms the least distance between two
        // heartbeats. A loop that counted the interval from the start of a post would come round
        // sooner and fail the check.
        r.delay = std::chrono::milliseconds(100);
        return r;
    });
    AgentConfig config;
    config.projects_api_url = server.base_url();
    boost::asio::io_context io;
    boost::asio::cancellation_signal stop;
    boost::asio::co_spawn(io, heartbeat_loop(config, std::chrono::milliseconds(150)),
                          boost::asio::bind_cancellation_slot(stop.slot(), boost::asio::detached));
    // The loop does not end by itself, so run_for returns when its time is up, with the loop still
    // pending.
    io.run_for(std::chrono::milliseconds(1200));
    // The loop ends at its next wait; a post still in flight finishes first, so no pool thread
    // hands its answer to a loop that is gone.
    stop.emit(boost::asio::cancellation_type::terminal);
    // restart clears a stopped state, in which run would return at once. run then works until the
    // cancelled loop has ended, so nothing of it is left when the signal and the config go away.
    io.restart();
    io.run();
    auto got = server.requests();
    // At 250 ms or more apart, at most five posts fit into 1200 ms: at 0, 250, 500, 750 and 1000.
    // The lower bound is loose to allow for a slow machine, but two are needed to have a distance
    // to measure.
    ASSERT_GE(got.size(), 2u);
    EXPECT_LE(got.size(), 5u);
    for (std::size_t i = 1; i < got.size(); ++i)
        EXPECT_GE(got[i].received_at - got[i - 1].received_at, std::chrono::milliseconds(250)) << i;
    for (const auto& r : got) EXPECT_EQ(r.target, "/api/v1/heartbeat");
}

TEST(Heartbeat, FailuresAreSilent) {
    // Two different failures: an address where the connection is expected to fail, and a text that
    // is no URL at all. Neither may throw or log, so a heartbeat that fails cannot disturb its
    // caller.
    smoke::testing::LogCapture capture;
    AgentConfig config;
    config.projects_api_url = "http://127.0.0.1:1";
    EXPECT_NO_THROW(run_coro(send_heartbeat(config)));
    config.projects_api_url = "not a url";
    EXPECT_NO_THROW(run_coro(send_heartbeat(config)));
    EXPECT_TRUE(capture.records().empty());
}
