// The project smoke test against a fake projects server and a temporary plans directory: which test it
// chooses, what it logs and what it reports. The replays here are recorded, not performed (the
// bookkeeping does not depend on a browser); the generic fallback runs the real smoke test.
#include "agent/project_smoke_test.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>

#include "services/projects/smoke_test_api.hpp"
#include "core/errors.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"
#include "testing/fake_http_server.hpp"
#include "reports/report_keeper.hpp"
#include "tests/release_app/release_app.hpp"

namespace smoke {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::EndsWith;
using testing::LogCapture;
using testing::FakeHttpServer;
using testing::json_reply;
using testing::run_coro;

using testing::TempDir;

// Records each replay and answers with a prepared result; runs on the browser pool.
class RecordingReplay {
public:
    // The server is optional and not owned, so it has to outlive the recorder. Without one,
    // requests_before() stays empty.
    explicit RecordingReplay(const FakeHttpServer* server = nullptr) : server_(server) {}

    // The returned function holds a pointer to this recorder, so the recorder must stay in place
    // and alive until the run has ended.
    ReplayFunction function() {
        return [this](const Plan& plan, bool headless, const RunEvidence*) {
            // The replay runs on a pool thread while the test reads from its own, so the recorded
            // lists are touched only under this lock.
            std::lock_guard lock(mutex_);
            plans_.push_back(plan.to_json());
            headless_.push_back(headless);
            // How far the conversation with the server had got when the replay ran.
            if (server_) requests_before_.push_back(server_->requests().size());
            // Thrown after the plan has been recorded, so a test can still see which plan was
            // being replayed when the failure came.
            if (fail_with_) throw Error(*fail_with_);
            ReplayResult r = result_;
            // The prepared result takes the name of the plan at hand, so one answer serves several
            // plans. A test that compares the submitted run has to set the same name in its
            // expected copy.
            r.plan = plan.run_name();
            return r;
        };
    }
    // Neither this nor fail() takes the lock, so call them before the replay starts.
    void answer(ReplayResult r) { result_ = std::move(r); }
    void fail(std::string message) { fail_with_ = std::move(message); }

    // Returns a copy made under the lock, so the caller can walk through it without holding
    // anything.
    std::vector<Json> plans() const {
        std::lock_guard lock(mutex_);
        return plans_;
    }
    // The lock is taken inside plans(). Taking it here as well would lock a non-recursive mutex
    // twice on the same thread.
    std::vector<std::string> plan_names() const {
        std::vector<std::string> out;
        for (auto& p : plans()) out.push_back(p.value("name", std::string("?")));
        return out;
    }
    std::vector<bool> headless() const {
        std::lock_guard lock(mutex_);
        return headless_;
    }
    std::vector<std::size_t> requests_before() const {
        std::lock_guard lock(mutex_);
        return requests_before_;
    }

private:
    const FakeHttpServer* server_;
    mutable std::mutex mutex_;
    std::vector<Json> plans_;
    std::vector<bool> headless_;
    std::vector<std::size_t> requests_before_;
    // A test that prepares nothing gets one passed step out of one.
    ReplayResult result_ = passing(1);
    // While this is empty the replay answers with result_; once set, each later replay throws
    // instead.
    std::optional<std::string> fail_with_;

public:
    // all_passed is stored apart from the counts and is not derived from them, so a test that
    // lowers passed afterwards must also clear it.
    static ReplayResult passing(int steps) {
        ReplayResult r;
        r.total_steps = steps;
        r.passed = steps;
        r.all_passed = true;
        return r;
    }
};

// These lines start with their level, such as "INFO " or "WARNING ", so the tests check the level
// along with the text.
std::vector<std::string> agent_lines(const testing::LogCapture& capture) { return capture.lines_of("smoke-test-agent"); }

// Gives method and target in the order of arrival, with the target still percent-encoded, which
// lets a test see how an id was put into the path.
std::vector<std::string> request_lines(const FakeHttpServer& server) {
    std::vector<std::string> out;
    for (auto& r : server.requests()) out.push_back(r.method + " " + r.target);
    return out;
}

// The approved flag is always written, also when false; a test that needs a record without it
// erases the member. The address is not opened, because the recorder performs no steps.
Json plan_record(const char* id, const char* name, bool approved) {
    Json p = Json::object();
    p["id"] = id;
    p["name"] = name;
    p["approved"] = approved;
    p["steps"] = Json::array({Json{{"action", "navigate"}, {"url", "http://shop.test/"}}});
    return p;
}

// The name goes inside the file and is independent of the file's own name. Giving the two
// different values shows which file was really loaded.
std::string local_plan(const std::string& name) {
    Json p = Json::object();
    p["name"] = name;
    p["steps"] = Json::array({Json{{"action", "note"}, {"description", "from the file"}}});
    return to_plan_file_text(p);
}

TEST(LocalPlanName, LowerCasesAndTurnsSpacesIntoDashesOnly) {
    struct Case {
        std::string project_name;
        std::string file_name;
    };
    // Each space gives its own dash, so two spaces become "--", and an empty name stays empty. The
    // literals with \x9f are split before the "e" because a hex escape would otherwise take that
    // letter as a further digit.
    const std::vector<Case> cases = {
        {"My Shop App", "my-shop-app"},
        {"Caf\xc3\xa9 Menu", "caf\xc3\xa9-menu"},
        {"Two  Spaces", "two--spaces"},
        {"", ""},
        {"\xc3\x84RGER \xc3\x9c", "\xc3\xa4rger-\xc3\xbc"},     // ÄRGER Ü: Unicode lower-casing
        {"Stra\xc3\x9f" "e", "stra\xc3\x9f" "e"},               // ß has no single lower form to change to
        {"Tab\tand\xc2\xa0nbsp", "tab\tand\xc2\xa0nbsp"},       // only U+0020 becomes "-"
        {" Edge Case ", "-edge-case-"},                        // no trimming
        {"A_b-C.v2", "a_b-c.v2"},
        {"Log in / Out", "log-in-/-out"},                      // keeps its "/": matches no file
    };
    for (const auto& c : cases) EXPECT_EQ(local_plan_name(c.project_name), c.file_name) << c.project_name;
}

// Each test sets a plan list or plan files, calls run() with a recorder, and then compares three
// views of the same call: the plans replayed, the requests the server received and the agent's log
// lines.
class ProjectSmokeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Plan lists the test did not set answer "no plans".
        server.set_fallback([](const testing::RecordedRequest& r) {
            if (r.method == "GET") return json_reply("[]");
            return json_reply("{}");
        });
    }
    // The project id goes into the path as given, so an id with reserved characters must be passed
    // already encoded, such as "a%2Fb" for "a/b". The status can be an error while the body is
    // still a valid list.
    void plans_for(const std::string& project, const Json& plans, int status = 200) {
        server.route("GET", "/api/v1/projects/" + project + "/smoke-test/plans", json_reply(to_plain_text(plans), status));
    }
    // Builds a new client for the call and waits for the coroutine, so when this returns or throws
    // the recorder and the server can be examined. No demo URL or name is filled in for the
    // project.
    void run(const Json& project, RecordingReplay& replay) {
        SmokeTestAPI api(server.base_url(), "key-1");
        run_coro(run_replay_for_project(ProjectRecord::from_json(project), api, replay.function(), plans.path()));
    }

    FakeHttpServer server;
    TempDir plans;
    LogCapture capture;
};

TEST_F(ProjectSmokeTest, OnlyTheApprovedServerPlanIsReplayedAndReported) {
    plans_for("42", Json::array({plan_record("p-1", "Login flow", true), plan_record("p-2", "Draft", false)}));
    // Passing the server makes the recorder note how many requests had arrived when the replay
    // began: two here, the plan list and the first log line.
    RecordingReplay replay(&server);
    // Two of three steps pass, so the counts, the verdict and the error text all differ from the
    // recorder's default answer.
    ReplayResult outcome;
    outcome.total_steps = 3;
    outcome.passed = 2;
    outcome.failed = 1;
    outcome.errors = {"Step 3 (click): no such element"};
    outcome.all_passed = false;
    replay.answer(outcome);

    run(Json{{"id", 42}, {"name", "Shop"}, {"demo_url", "http://shop.test/"}}, replay);

    // A plan without a base of its own is replayed with the demo URL as its base.
    Json replayed = plan_record("p-1", "Login flow", true);
    replayed["base_url"] = "http://shop.test/";
    EXPECT_THAT(replay.plans(), ElementsAre(replayed));
    EXPECT_THAT(replay.headless(), ElementsAre(true));
    EXPECT_THAT(request_lines(server), ElementsAre("GET /api/v1/projects/42/smoke-test/plans",
                                                   "POST /api/v1/projects/42/logs",
                                                   "POST /api/v1/smoke-test/plans/p-1/run",
                                                   "POST /api/v1/projects/42/logs"));
    // The first project log line went out before the replay, the rest after it.
    EXPECT_THAT(replay.requests_before(), ElementsAre(2u));
    auto got = server.requests();
    EXPECT_EQ(parse_json(got[1].body), (Json{{"message", "Replaying test plan: Login flow"}, {"log_type", "smoke_test"}}));
    // The recorder wrote the plan's name into the result it returned, so the expected copy needs
    // it too. The body is then compared with what run_submission makes of that result.
    ReplayResult submitted = outcome;
    submitted.plan = "Login flow";
    EXPECT_EQ(parse_json(got[2].body), run_submission(submitted));
    EXPECT_EQ(parse_json(got[3].body),
              (Json{{"message", "Plan 'Login flow' FAILED: 2/3 steps passed"}, {"log_type", "smoke_test"}}));
    // The key must go along with the plan list request as well as with the posts.
    for (auto& r : got) EXPECT_EQ(r.header("X-Agent-Key"), "key-1");
    EXPECT_THAT(agent_lines(capture),
                ElementsAre("INFO Replaying plan 'Login flow' for project 42", "INFO Plan replay FAILED: 2/3 passed"));
}

TEST_F(ProjectSmokeTest, EveryApprovedPlanInServerOrder) {
    // A plan without a name is still replayed and is reported as "unknown".
    Json unnamed = plan_record("p-9", "x", true);
    unnamed.erase("name");
    // A plan without the approved member counts as not approved, so two of the three plans are
    // replayed.
    Json unmarked = plan_record("p-5", "Unmarked", false);
    unmarked.erase("approved");
    // The id "a/b" has to travel as one path segment, encoded as "a%2Fb"; the agent's log lines
    // keep it as it was.
    plans_for("a%2Fb", Json::array({plan_record("p-3", "Checkout", true), unmarked, unnamed}));
    RecordingReplay replay;
    replay.answer(RecordingReplay::passing(4));

    run(Json{{"id", "a/b"}, {"demo_url", "http://shop.test/"}}, replay);

    EXPECT_EQ(replay.plans().size(), 2u);
    // Each plan finishes its three posts before the next begins: one list request plus two times
    // three posts makes seven. The second plan's log lines are therefore at index 4 and 6.
    EXPECT_THAT(request_lines(server),
                ElementsAre("GET /api/v1/projects/a%2Fb/smoke-test/plans", "POST /api/v1/projects/a%2Fb/logs",
                            "POST /api/v1/smoke-test/plans/p-3/run", "POST /api/v1/projects/a%2Fb/logs",
                            "POST /api/v1/projects/a%2Fb/logs", "POST /api/v1/smoke-test/plans/p-9/run",
                            "POST /api/v1/projects/a%2Fb/logs"));
    auto got = server.requests();
    EXPECT_EQ(parse_json(got[4].body)["message"], "Replaying test plan: unknown");
    EXPECT_EQ(parse_json(got[6].body)["message"], "Plan 'unknown' PASSED: 4/4 steps passed");
    EXPECT_THAT(agent_lines(capture),
                ElementsAre("INFO Replaying plan 'Checkout' for project a/b", "INFO Plan replay PASSED: 4/4 passed",
                            "INFO Replaying plan 'unknown' for project a/b", "INFO Plan replay PASSED: 4/4 passed"));
}

TEST_F(ProjectSmokeTest, ServerPlanWinsOverAMatchingPlanFile) {
    // The file name is exactly what "My Shop App" leads to, so only the server's approved plan
    // keeps it from being used.
    plans.write("my-shop-app.json", local_plan("my-shop-app"));
    plans_for("7", Json::array({plan_record("p-1", "Server plan", true)}));
    RecordingReplay replay;

    run(Json{{"id", 7}, {"name", "My Shop App"}, {"demo_url", "http://shop.test/"}}, replay);

    EXPECT_THAT(replay.plan_names(), ElementsAre("Server plan"));
    EXPECT_EQ(server.requests_to("/api/v1/smoke-test/plans/p-1/run").size(), 1u);
    // A file's replay is announced by a "Found local plan" line, so its absence shows that the
    // file was not chosen.
    for (auto& line : agent_lines(capture)) EXPECT_THAT(line, ::testing::Not(HasSubstr("local plan")));
}

// Projects without approved plans find the file their name leads to; nothing goes to the server but
// the plan list request.
TEST_F(ProjectSmokeTest, PlanFileNamedAfterTheProject) {
    plans.write("my-shop-app.json", local_plan("shop file"));
    plans.write("caf\xc3\xa9-menu.json", local_plan("cafe file"));
    plans.write("two--spaces.json", local_plan("double dash file"));
    // A project without a name derives an empty one, and this is the file it then leads to.
    plans.write(".json", local_plan("nameless file"));
    plans.write("My Shop App.json", local_plan("wrong: not lower-cased"));
    // Outside the plans directory, reachable only by a path.
    plans.write("sub/inner.json", local_plan("in a subfolder"));
    // This file lands beside the temporary directory, not in it. The directory's own name is part
    // of the file name, which keeps parallel runs from meeting on the same file.
    plans.write("../outside-" + plans.path().filename().string() + ".json", local_plan("outside"));

    struct Case {
        Json project;
        std::string file_name;    // the derived name in the log line
        std::string plan_loaded;  // the file's content that was replayed; empty: no file is found
    };
    // None of these projects has a demo URL, so where no file is found there is nothing left to
    // run and the warning follows. The last two names point at files that do exist, yet a name
    // with a slash must not reach them.
    const std::vector<Case> cases = {
        {Json{{"id", 1}, {"name", "My Shop App"}}, "my-shop-app", "shop file"},
        {Json{{"id", 2}, {"name", "Caf\xc3\xa9 Menu"}}, "caf\xc3\xa9-menu", "cafe file"},
        {Json{{"id", 3}, {"name", "Two  Spaces"}}, "two--spaces", "double dash file"},
        {Json{{"id", 4}}, "", "nameless file"},
        {Json{{"id", 5}, {"name", "sub/inner"}}, "", ""},
        {Json{{"id", 6}, {"name", "../outside-" + plans.path().filename().string()}}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_plain_text(c.project));
        // The server and the capture are shared by all cases, and the checks compare complete
        // lists, so what the previous case left behind is removed first.
        server.clear_requests();
        capture.clear();
        RecordingReplay replay;
        replay.answer(RecordingReplay::passing(1));
        run(c.project, replay);

        std::string id = text_of(c.project["id"]);
        EXPECT_THAT(request_lines(server), ElementsAre("GET /api/v1/projects/" + id + "/smoke-test/plans"));
        if (c.plan_loaded.empty()) {
            EXPECT_TRUE(replay.plans().empty());
            EXPECT_THAT(agent_lines(capture),
                        ElementsAre("WARNING Project " + id + " has no demo_url and no test plans, skipping"));
            continue;
        }
        EXPECT_THAT(replay.plan_names(), ElementsAre(c.plan_loaded));
        EXPECT_THAT(replay.headless(), ElementsAre(true));
        EXPECT_THAT(agent_lines(capture),
                    ElementsAre("INFO Found local plan '" + c.file_name + "' for project " + id,
                                "INFO Local plan replay PASSED: 1/1 passed"));
    }
    std::error_code ec;
    // The temporary directory does not contain this file, so it is removed by hand. The error code
    // overload keeps a failed removal from throwing.
    fs::remove(plans.path().parent_path() / ("outside-" + plans.path().filename().string() + ".json"), ec);
}

TEST_F(ProjectSmokeTest, PlanListAnsweredWithAnErrorFallsBackToThePlanFile) {
    plans.write("shop.json", local_plan("shop file"));
    // The body holds an approved plan that would be replayed if it were read, so the test shows
    // that an error status alone rules the list out.
    plans_for("8", Json::array({plan_record("p-1", "Never seen", true)}), 500);
    RecordingReplay replay;
    // Starts from two passed steps and turns one into a failure; the counts and all_passed have to
    // be changed together. The log line then reads 1/2.
    ReplayResult outcome = RecordingReplay::passing(2);
    outcome.passed = 1;
    outcome.failed = 1;
    outcome.all_passed = false;
    replay.answer(outcome);

    run(Json{{"id", 8}, {"name", "Shop"}, {"demo_url", "http://shop.test/"}}, replay);

    EXPECT_THAT(replay.plan_names(), ElementsAre("shop file"));
    EXPECT_THAT(request_lines(server), ElementsAre("GET /api/v1/projects/8/smoke-test/plans"));
    EXPECT_THAT(agent_lines(capture),
                ElementsAre("INFO Found local plan 'shop' for project 8", "INFO Local plan replay FAILED: 1/2 passed"));
}

TEST_F(ProjectSmokeTest, InvalidPlanFileFailsTheCall) {
    // The text breaks off inside the steps array, so the file is found but cannot be parsed.
    plans.write("broken.json", "{\"name\": \"broken\", \"steps\": [");
    RecordingReplay replay;
    SmokeTestAPI api(server.base_url(), "k");
    Json project{{"id", 3}, {"name", "Broken"}, {"demo_url", "http://shop.test/"}};
    EXPECT_THROW(run_coro(run_replay_for_project(ProjectRecord::from_json(project), api, replay.function(), plans.path())), JsonError);
    EXPECT_TRUE(replay.plans().empty());
    // The file is announced before it is read, so this line appears although the parse fails.
    // Nothing follows it: the demo URL is set, but a broken plan does not lead to the generic
    // test.
    EXPECT_THAT(agent_lines(capture), ElementsAre("INFO Found local plan 'broken' for project 3"));
    EXPECT_THAT(request_lines(server), ElementsAre("GET /api/v1/projects/3/smoke-test/plans"));
}

TEST_F(ProjectSmokeTest, ReplayFailureEndsTheProjectBeforeItsOtherPlans) {
    plans_for("4", Json::array({plan_record("p-1", "First", true), plan_record("p-2", "Second", true)}));
    RecordingReplay replay;
    replay.fail("browser vanished");
    SmokeTestAPI api(server.base_url(), "k");
    Json project{{"id", 4}, {"demo_url", "http://shop.test/"}};
    // A try block rather than EXPECT_THROW, because the message must also come through unchanged
    // from the pool thread to the caller.
    try {
        run_coro(run_replay_for_project(ProjectRecord::from_json(project), api, replay.function(), plans.path()));
        ADD_FAILURE() << "the failure was swallowed";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "browser vanished");
    }
    // The recorder notes a plan before it throws, so the first is listed. The second was approved
    // too and was never started.
    EXPECT_THAT(replay.plan_names(), ElementsAre("First"));
    // Only the line before the replay went out: no run, no outcome line.
    EXPECT_THAT(request_lines(server),
                ElementsAre("GET /api/v1/projects/4/smoke-test/plans", "POST /api/v1/projects/4/logs"));
}

TEST_F(ProjectSmokeTest, PlanRecordThatIsNoObjectFailsTheCall) {
    // The first record is valid and approved, yet it is not replayed either: the bad entry after
    // it ends the call before any replay or log line.
    plans_for("5", Json::array({plan_record("p-1", "Fine", true), "not a plan"}));
    RecordingReplay replay;
    SmokeTestAPI api(server.base_url(), "k");
    Json project{{"id", 5}, {"demo_url", "http://shop.test/"}};
    EXPECT_THROW(run_coro(run_replay_for_project(ProjectRecord::from_json(project), api, replay.function(), plans.path())), Error);
    EXPECT_TRUE(replay.plans().empty());
    EXPECT_THAT(request_lines(server), ElementsAre("GET /api/v1/projects/5/smoke-test/plans"));
}

// The generic smoke test of the demo URL, run for real; its outcome reaches the log only.
TEST_F(ProjectSmokeTest, GenericSmokeTestWhenThereIsNoPlan) {
    FakeHttpServer demo;
    demo.route("GET", "/", testing::html_reply("<!doctype html><html><head><title>Demo</title>"
                                               "<link rel=\"icon\" href=\"data:,\"></head><body><h1>Hello</h1></body></html>"));
    demo.route("GET", "/down", testing::html_reply("<h1>503 Service Unavailable</h1>", 503));
    // The page itself loads; its API fails and the page then says so.
    demo.route("GET", "/orders", testing::html_reply(R"(<!doctype html><html><head><title>Orders</title>
<link rel="icon" href="data:,"></head><body><h1>Your orders</h1><script>
fetch('/api/orders').then(function (r) { if (!r.ok) throw new Error(); }).catch(function () {
  setTimeout(function () {
    var b = document.createElement('p'); b.setAttribute('role', 'alert'); b.textContent = 'Could not load your orders';
    document.body.appendChild(b);
  }, 200);
});</script></body></html>)"));
    testing::Reply failing = testing::json_reply(R"({"detail": "database unavailable"})", 500);
    // The answer takes 100 ms and the page waits another 200 ms before it shows the alert, so the
    // message appears some 300 ms after the request and not with the first content.
    failing.delay = std::chrono::milliseconds(100);
    demo.route("GET", "/api/orders", failing);
    // The project is called "Demo Project", which leads to demo-project.json, so this file must be
    // left alone.
    plans.write("other-project.json", local_plan("someone else's"));

    struct Case {
        std::string demo_path;
        std::string outcome;  // regular expression for the closing line
        std::size_t demo_requests;
    };
    const std::vector<Case> cases = {
        {"/", R"(INFO Project 11: PASSED \(load=[0-9]+ms\))", 2},  // probe and browser
        {"/down", R"(INFO Project 11: FAILED \(load=n/a\))", 1},    // no browser, no load time
        {"/orders", R"(INFO Project 11: FAILED \(load=[0-9]+ms\))", 2},  // the same checks as smoke-run --url
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.demo_path);
        server.clear_requests();
        demo.clear_requests();
        capture.clear();
        // A list holding nothing but an unapproved plan has to count the same as an empty one.
        plans_for("11", Json::array({plan_record("p-1", "Unapproved", false)}));
        RecordingReplay replay;
        std::string demo_url = demo.base_url() + c.demo_path;
        run(Json{{"id", 11}, {"name", "Demo Project"}, {"demo_url", demo_url}}, replay);

        // The generic test does not go through the replay function, so the recorder stays empty,
        // and the plan list remains the only request to the projects server.
        EXPECT_TRUE(replay.plans().empty());
        EXPECT_THAT(request_lines(server), ElementsAre("GET /api/v1/projects/11/smoke-test/plans"));
        EXPECT_EQ(demo.requests_to(c.demo_path).size(), c.demo_requests);
        auto lines = agent_lines(capture);
        ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[0], "INFO No plan found, running generic smoke test for " + demo_url);
        // regex_match has to cover the whole line, so text after the closing bracket would fail.
        // The load time varies between runs and is therefore matched by its digits alone.
        EXPECT_TRUE(std::regex_match(lines[1], std::regex(c.outcome))) << lines[1];
    }
}

// The generic smoke fallback keeps its history beside its reports: good runs tell nothing; a release
// that loses its stylesheet (and its title bar) is named in a WARNING and, with post or fail, in a project log line; with
// fail the test no longer passes; the third run in a row with it takes it into the baseline.
TEST_F(ProjectSmokeTest, GenericSmokeTestComparedWithItsLastGoodRuns) {
    testing::ReleaseApp app;
    app.live_console_error = false;
    TempDir reports;
    // One policy, with one report keeper, serves all the runs below. The history that later runs
    // are compared with builds up through it, so the runs depend on each other and on their order.
    ReplayPolicy policy;
    policy.reports = std::make_shared<ReportKeeper>(reports.path(), "test");
    const Json project{{"id", 11}, {"name", "Demo Project"}, {"demo_url", app.base_url() + "/"}};
    // Runs the project once in the given mode. The requests and log lines are cleared first, so
    // lines_of_run() and posted() speak of the latest run only.
    auto pass = [&](ChangesMode mode) {
        server.clear_requests();
        capture.clear();
        policy.changes = mode;
        RecordingReplay replay;
        SmokeTestAPI api(server.base_url(), "key-1");
        run_coro(run_replay_for_project(ProjectRecord::from_json(project), api, replay.function(), plans.path(), {}, {},
                                        policy));
    };
    // On a machine busier than during the good runs the agent says its times went unjudged; that line
    // comes and goes with the machine's load, so it is left out of what each run must say.
    auto lines_of_run = [&] {
        auto lines = agent_lines(capture);
        std::erase_if(lines, [](const std::string& l) { return l.find("Times and Web Vitals of ") != std::string::npos; });
        return lines;
    };
    // Collects the messages posted to the project's log, oldest first; an empty list means that
    // the run told the project nothing.
    auto posted = [&] {
        std::vector<std::string> out;
        for (const auto& r : server.requests_to("/api/v1/projects/11/logs")) out.push_back(parse_json(r.body).value("message", ""));
        return out;
    };
    // Three good runs give the later ones something to be compared with. A run without changes
    // writes three lines, the second of which is the verdict.
    for (int i = 0; i < 3; ++i) {
        pass(ChangesMode::post);
        auto lines = lines_of_run();
        ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
        EXPECT_THAT(lines[1], HasSubstr("INFO Project 11: PASSED"));
        EXPECT_THAT(posted(), ElementsAre());
    }
    // Each run leaves one .json record in the project's history; files with other extensions are
    // not counted. The comparison adds one when true and zero when false.
    std::size_t records = 0;
    for (const auto& e : fs::directory_iterator(reports.path() / "11/smoke/history")) records += e.path().extension() == ".json";
    EXPECT_EQ(records, 3u);

    app.release = testing::Release::lost_stylesheet;
    const std::string changed = "Smoke test of project 11 changed since the last good runs: failed_request: GET " +
                                app.cdn_url() + "/style.css answered 404";
    // The title bar its stylesheet drew is gone from the picture too.
    const std::string visual = "; visual: The picture at the end of the run differs from the good runs' in ";
    const std::string accepted = "Smoke test of project 11: failed_request: GET " + app.cdn_url() +
                                 "/style.css answered 404 is now part of the baseline";
    struct Case {
        ChangesMode mode;
        std::string verdict;
        std::vector<std::string> posted;
        bool accepted;  // the third run in a row with the change
    };
    // The rows are three consecutive runs with the same change, and the count in a row goes on
    // across the modes. Moving a row or adding one would shift the run in which the change is
    // accepted. The modes build up: report only warns in the log, post also tells the project, and
    // fail turns the verdict too.
    const Case cases[] = {
        {ChangesMode::report, "INFO Project 11: PASSED", {}, false},
        {ChangesMode::post, "INFO Project 11: PASSED", {changed}, false},
        {ChangesMode::fail, "INFO Project 11: FAILED", {changed}, true},
    };
    for (const Case& c : cases) {
        pass(c.mode);
        auto lines = lines_of_run();
        // Three ordinary lines plus one warning for the change make four. The accepting run adds
        // one line for the stylesheet and one for the picture, which makes six.
        ASSERT_EQ(lines.size(), c.accepted ? 6u : 4u) << ::testing::PrintToString(lines);
        EXPECT_THAT(lines[1], HasSubstr(c.verdict));
        EXPECT_THAT(lines[3], StartsWith("WARNING " + changed + visual));
        if (c.accepted) {
            EXPECT_EQ(lines[4], "WARNING " + accepted);
            EXPECT_THAT(lines[5], StartsWith("WARNING Smoke test of project 11: visual: The picture at the end of the run"));
            EXPECT_THAT(lines[5], EndsWith("is now part of the baseline"));
        }
        const std::vector<std::string> got = posted();
        ASSERT_EQ(got.size(), c.posted.size());
        // The wording is fixed up to the size of the picture's difference, so only the beginning
        // is compared. In report mode nothing is posted and the loop does not run.
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_THAT(got[i], StartsWith(c.posted[i] + visual));
    }
    // The lost stylesheet is part of the baseline now.
    pass(ChangesMode::post);
    // Back to three lines, although the stylesheet still answers 404: the change no longer counts
    // as one.
    EXPECT_EQ(lines_of_run().size(), 3u) << ::testing::PrintToString(lines_of_run());
    EXPECT_THAT(posted(), ElementsAre());
    pass(ChangesMode::off);
    ASSERT_EQ(lines_of_run().size(), 3u) << ::testing::PrintToString(lines_of_run());
    EXPECT_THAT(lines_of_run().at(1), HasSubstr("INFO Project 11: PASSED"));
}

}  // namespace
}  // namespace smoke
