// The approved plans of a project replayed several at once, a failed plan replayed again, and the
// next plan's browser started while a plan runs: what reaches the projects server, in which order,
// and what is logged. The replays here are scripted (their bookkeeping needs no browser), except
// where the browser's own commands are the point (a fake browser).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "agent/agent_main.hpp"
#include "agent/project_smoke_test.hpp"
#include "agent/work_cycle.hpp"
#include "core/async.hpp"
#include "replayer/replay_engine.hpp"
#include "services/browser/session_lookahead.hpp"
#include "services/projects/smoke_test_api.hpp"
#include "testing/fake_browser.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"
#include "reports/report_keeper.hpp"

namespace smoke {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeHttpServer;
using testing::json_reply;
using testing::LogCapture;
using testing::run_coro;

// Replays at once need browser threads; asked for before anything in this program starts the pool.
const bool kThreadsReserved = reserve_browser_threads(4);

// A hang guard for the waits between scripted replays; never a measure of speed.
constexpr auto kGuard = 30s;

ReplayResult outcome(bool passed, const std::string& error = "") {
    ReplayResult r;
    r.total_steps = 2;
    r.passed = passed ? 2 : 1;
    r.failed = passed ? 0 : 1;
    if (!passed) r.errors = {error};
    r.all_passed = passed;
    r.duration = 1200ms;
    StepResult first;
    first.step = 1;
    first.action = "navigate";
    first.ok = true;
    r.step_results = {first};
    return r;
}

// Answers each plan's replays, by plan name, from a list (the last one repeats); a plan may wait
// for a condition before it ends. Counts the replays running at once.
class ScriptedReplay {
public:
    void answers(const std::string& plan, std::vector<ReplayResult> results) {
        std::lock_guard lock(mutex_);
        answers_[plan] = std::move(results);
    }
    // Before plan `plan` ends, wait until `ready()` holds.
    void hold(const std::string& plan, std::function<bool()> ready) {
        std::lock_guard lock(mutex_);
        holds_[plan] = std::move(ready);
    }

    ReplayFunction function() {
        return [this](const Plan& plan, bool, const RunEvidence* evidence) {
            const std::string name = plan.run_name().get<std::string>();
            std::function<bool()> ready;
            ReplayResult r;
            {
                std::lock_guard lock(mutex_);
                with_evidence_ += evidence ? 1 : 0;
                ++running_;
                most_at_once_ = std::max(most_at_once_, running_);
                started_.push_back(name);
                auto& list = answers_[name];
                int n = attempts_[name]++;
                r = list.empty() ? outcome(true) : list[std::min<std::size_t>(n, list.size() - 1)];
                if (auto h = holds_.find(name); h != holds_.end()) ready = h->second;
            }
            changed_.notify_all();
            if (ready) {
                auto deadline = std::chrono::steady_clock::now() + kGuard;
                while (!ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
            }
            {
                std::lock_guard lock(mutex_);
                --running_;
            }
            r.plan = name;
            return r;
        };
    }
    // Waits until `count` replays are running at once.
    bool wait_running(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kGuard, [&] { return running_ >= count; });
    }
    int most_at_once() const {
        std::lock_guard lock(mutex_);
        return most_at_once_;
    }
    std::vector<std::string> started() const {
        std::lock_guard lock(mutex_);
        return started_;
    }
    int with_evidence() const {
        std::lock_guard lock(mutex_);
        return with_evidence_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::vector<ReplayResult>> answers_;
    std::map<std::string, std::function<bool()>> holds_;
    std::map<std::string, int> attempts_;
    std::vector<std::string> started_;
    int running_ = 0;
    int most_at_once_ = 0;
    int with_evidence_ = 0;
};

Json plan_record(const std::string& id, const std::string& name) {
    return Json{{"id", id},
                {"name", name},
                {"approved", true},
                {"steps", Json::array({Json{{"action", "navigate"}, {"url", "http://shop.test/"}}})}};
}

class PlanSeries : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kThreadsReserved);
        server.set_fallback([](const testing::RecordedRequest& r) {
            return r.method == "GET" ? json_reply("[]") : json_reply("{}");
        });
    }
    void serve_plans(const std::string& project, const std::vector<std::string>& names) {
        Json plans = Json::array();
        for (const auto& n : names) plans.push_back(plan_record("id-" + n, n));
        server.route("GET", "/api/v1/projects/" + project + "/smoke-test/plans", json_reply(to_plain_text(plans)));
    }
    void serve_deployment() {
        Json entries = Json::array({Json{{"project_id", "p1"}, {"plan_id", "d1"}, {"test_url", "http://shop.test/"}}});
        server.route("GET", "/api/v1/smoke-test/projects-in-testing", json_reply(to_plain_text(entries)));
    }
    bool received(const std::string& target) const {
        for (const auto& r : server.requests())
            if (r.target == target) return true;
        return false;
    }
    // "METHOD target" of every request that changes something, in the order they arrived.
    std::vector<std::string> writes() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests())
            if (r.method != "GET") out.push_back(r.method + " " + r.target);
        return out;
    }
    std::vector<std::string> project_log_messages() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests())
            if (r.target.find("/logs") != std::string::npos) out.push_back(parse_json(r.body)["message"]);
        return out;
    }
    Json body_of(const std::string& target) const {
        for (const auto& r : server.requests())
            if (r.target == target) return parse_json(r.body);
        return Json();
    }
    std::string raw_body_of(const std::string& target) const {
        for (const auto& r : server.requests())
            if (r.target == target) return r.body;
        return {};
    }
    void deployment_phase(ReplayFunction replay, ReplayPolicy policy) {
        CycleOperations ops;
        ops.replay_plan = std::move(replay);
        ops.policy = std::move(policy);
        SmokeTestAPI api(server.base_url(), "k");
        WorkCycle cycle(api, std::move(ops));
        run_coro(cycle.deployment_testing_phase());
    }
    void project_smoke_test(ReplayFunction replay, ReplayPolicy policy) {
        SmokeTestAPI api(server.base_url(), "k");
        Json project{{"id", "p1"}, {"name", "Shop"}, {"demo_url", "http://shop.test/"}};
        run_coro(run_replay_for_project(ProjectRecord::from_json(project), api, std::move(replay), "/nonexistent-plans",
                                        {}, {}, std::move(policy)));
    }

    FakeHttpServer server;
    LogCapture capture;
};

// Two at once: a plan that ends first is submitted first, while the other still runs; the lines come
// in plan order once all have ended, as one at a time would give them, and the deployment is marked
// complete after every submission.
TEST_F(PlanSeries, DeploymentReplaysTwoAtOnceAndSubmitsEachAsItEnds) {
    serve_deployment();
    serve_plans("p1", {"A", "B", "C", "D"});
    ScriptedReplay replay;
    replay.answers("C", {outcome(false, "Step 2 (assert): no such element")});
    // A ends only once B, which started beside it, has been submitted; B ends only once both run, so
    // it cannot start, end and be submitted before A's thread has begun.
    replay.hold("A", [&] { return received("/api/v1/smoke-test/plans/id-B/run"); });
    replay.hold("B", [&] { return replay.most_at_once() >= 2; });
    ReplayPolicy policy;
    policy.parallel = 2;
    deployment_phase(replay.function(), policy);

    EXPECT_EQ(replay.most_at_once(), 2);
    std::vector<std::string> w = writes();
    ASSERT_EQ(w.size(), 5u);
    EXPECT_EQ(w[0], "POST /api/v1/smoke-test/plans/id-B/run");
    EXPECT_THAT(std::vector<std::string>(w.begin() + 1, w.begin() + 4),
                ::testing::UnorderedElementsAre("POST /api/v1/smoke-test/plans/id-A/run",
                                                "POST /api/v1/smoke-test/plans/id-C/run",
                                                "POST /api/v1/smoke-test/plans/id-D/run"));
    EXPECT_EQ(w[4], "PATCH /api/v1/devops/plans/d1");
    EXPECT_EQ(body_of("/api/v1/smoke-test/plans/id-C/run")["passed"], false);
    EXPECT_EQ(capture.lines_of("smoke-test-agent"),
              (std::vector<std::string>{
                  "INFO Running smoke tests against http://shop.test/ (project p1)",
                  "INFO Running plan 'A' against http://shop.test/",
                  "INFO Plan 'A' PASSED: 2/2",
                  "INFO Running plan 'B' against http://shop.test/",
                  "INFO Plan 'B' PASSED: 2/2",
                  "INFO Running plan 'C' against http://shop.test/",
                  "INFO Plan 'C' FAILED: 1/2",
                  "INFO Running plan 'D' against http://shop.test/",
                  "INFO Plan 'D' PASSED: 2/2",
                  "INFO Testing complete for project p1 — SOME FAILED",
              }));
}

// The smoke-test phase: every result is submitted as its plan ends, and each project log line is
// posted once, in plan order, after all have ended.
TEST_F(PlanSeries, SmokeTestPostsEachProjectLineOnceAfterAllHaveEnded) {
    serve_plans("p1", {"A", "B", "C"});
    ScriptedReplay replay;
    replay.answers("B", {outcome(false, "Step 2 (click): timeout")});
    // Three at once: none ends before all three have started.
    for (const char* name : {"A", "B", "C"}) replay.hold(name, [&] { return replay.most_at_once() >= 3; });
    ReplayPolicy policy;
    policy.parallel = 3;
    project_smoke_test(replay.function(), policy);

    EXPECT_EQ(replay.most_at_once(), 3);
    std::vector<std::string> w = writes();
    ASSERT_EQ(w.size(), 9u);
    // Submissions first, as each ended; then the lines.
    for (int i = 0; i < 3; ++i) EXPECT_NE(w[i].find("/run"), std::string::npos) << w[i];
    for (int i = 3; i < 9; ++i) EXPECT_EQ(w[i], "POST /api/v1/projects/p1/logs");
    EXPECT_EQ(project_log_messages(),
              (std::vector<std::string>{"Replaying test plan: A", "Plan 'A' PASSED: 2/2 steps passed",
                                        "Replaying test plan: B", "Plan 'B' FAILED: 1/2 steps passed",
                                        "Replaying test plan: C", "Plan 'C' PASSED: 2/2 steps passed"}));
    EXPECT_EQ(capture.lines_of("smoke-test-agent"),
              (std::vector<std::string>{"INFO Replaying plan 'A' for project p1", "INFO Plan replay PASSED: 2/2 passed",
                                        "INFO Replaying plan 'B' for project p1", "INFO Plan replay FAILED: 1/2 passed",
                                        "INFO Replaying plan 'C' for project p1", "INFO Plan replay PASSED: 2/2 passed"}));
}

// More plans than slots: never more than the setting at once, and every plan replayed once.
TEST_F(PlanSeries, NeverMoreAtOnceThanTheSetting) {
    serve_deployment();
    serve_plans("p1", {"A", "B", "C", "D", "E"});
    ScriptedReplay replay;
    for (const char* name : {"A", "B"}) replay.hold(name, [&] { return replay.most_at_once() >= 2; });
    ReplayPolicy policy;
    policy.parallel = 2;
    deployment_phase(replay.function(), policy);
    EXPECT_EQ(replay.most_at_once(), 2);
    EXPECT_THAT(replay.started(), ::testing::UnorderedElementsAre("A", "B", "C", "D", "E"));
    EXPECT_EQ(writes().back(), "PATCH /api/v1/devops/plans/d1");
}

// A plan that failed is replayed again; when a later replay passes, the plan is named flaky: the
// submission carries the last replay with attempts and flaky after its other members, a WARNING and
// a project log line name it, and each failed replay's steps are logged.
TEST_F(PlanSeries, RetriedPlanThatPassesLaterIsNamedFlaky) {
    serve_plans("p1", {"Checkout"});
    ScriptedReplay replay;
    replay.answers("Checkout", {outcome(false, "Step 2 (click): timeout"), outcome(true)});
    ReplayPolicy policy;
    policy.retries = 2;
    project_smoke_test(replay.function(), policy);

    EXPECT_THAT(replay.started(), ElementsAre("Checkout", "Checkout"));
    EXPECT_EQ(raw_body_of("/api/v1/smoke-test/plans/id-Checkout/run"),
              R"({"passed":true,"total_steps":2,"passed_steps":2,"failed_steps":0,)"
              R"("step_results":[{"step":1,"action":"navigate","description":"","ok":true,"duration_ms":0}],)"
              R"("screenshots":[],"duration_ms":1200,"errors":[],"attempts":2,"flaky":true})");
    EXPECT_EQ(capture.lines_of("smoke-test-agent"),
              (std::vector<std::string>{"INFO Replaying plan 'Checkout' for project p1",
                                        "WARNING Plan 'Checkout' attempt 1 of 3 failed: Step 2 (click): timeout",
                                        "INFO Plan replay PASSED: 2/2 passed",
                                        "WARNING Flaky plan 'Checkout': passed on attempt 2 after 1 failed attempt"}));
    EXPECT_EQ(project_log_messages(),
              (std::vector<std::string>{"Replaying test plan: Checkout", "Plan 'Checkout' PASSED: 2/2 steps passed",
                                        "Flaky plan 'Checkout': passed on attempt 2 after 1 failed attempt"}));
}

// Retries on, plans that pass at once or fail every time: each replay's failed steps in the log,
// attempts counted, nothing named flaky.
TEST_F(PlanSeries, RetriedPlansThatPassAtOnceOrNever) {
    serve_deployment();
    serve_plans("p1", {"Home", "Broken"});
    ScriptedReplay replay;
    replay.answers("Broken", {outcome(false, "Step 2 (assert): first"), outcome(false, "Step 2 (assert): second")});
    ReplayPolicy policy;
    policy.retries = 1;
    deployment_phase(replay.function(), policy);

    EXPECT_THAT(replay.started(), ElementsAre("Home", "Broken", "Broken"));
    Json home = body_of("/api/v1/smoke-test/plans/id-Home/run");
    EXPECT_EQ(home["attempts"], 1);
    EXPECT_EQ(home["flaky"], false);
    Json broken = body_of("/api/v1/smoke-test/plans/id-Broken/run");
    EXPECT_EQ(broken["attempts"], 2);
    EXPECT_EQ(broken["flaky"], false);
    EXPECT_EQ(broken["passed"], false);
    EXPECT_EQ(broken["errors"], Json::array({"Step 2 (assert): second"}));
    EXPECT_EQ(capture.lines_of("smoke-test-agent"),
              (std::vector<std::string>{
                  "INFO Running smoke tests against http://shop.test/ (project p1)",
                  "INFO Running plan 'Home' against http://shop.test/",
                  "INFO Plan 'Home' PASSED: 2/2",
                  "INFO Running plan 'Broken' against http://shop.test/",
                  "WARNING Plan 'Broken' attempt 1 of 2 failed: Step 2 (assert): first",
                  "WARNING Plan 'Broken' attempt 2 of 2 failed: Step 2 (assert): second",
                  "INFO Plan 'Broken' FAILED: 1/2",
                  "INFO Testing complete for project p1 — SOME FAILED",
              }));
    EXPECT_TRUE(project_log_messages().empty());
}

// Retries off: a failed plan is replayed once and its submission has no new members.
TEST_F(PlanSeries, WithoutRetriesAFailedPlanRunsOnce) {
    serve_plans("p1", {"Broken"});
    ScriptedReplay replay;
    replay.answers("Broken", {outcome(false, "Step 2 (assert): gone"), outcome(true)});
    project_smoke_test(replay.function(), ReplayPolicy{});
    EXPECT_THAT(replay.started(), ElementsAre("Broken"));
    Json body = body_of("/api/v1/smoke-test/plans/id-Broken/run");
    EXPECT_FALSE(body.contains("attempts"));
    EXPECT_FALSE(body.contains("flaky"));
    EXPECT_EQ(body["passed"], false);
}

// The next plan's browser starts while a plan runs: it is open before the running plan's browser
// quits, each plan still has a session of its own, and nothing is left open after the phase.
TEST_F(PlanSeries, NextBrowserOpensWhileThePlanBeforeRuns) {
    serve_deployment();
    serve_plans("p1", {"A", "B", "C"});
    testing::FakeBrowsers browsers;
    browsers.page("http://shop.test/", testing::FakePage{"Shop", {}, {}});
    auto lookahead = SessionLookahead::create(browsers.factory(), {});
    auto count = [&browsers](const std::string& what) {
        auto c = browsers.commands();
        return static_cast<int>(std::count(c.begin(), c.end(), what));
    };
    ReplayOptions options;
    options.browser = lookahead->factory();
    // After its step, each plan but the last waits (a hang guard only) until the next plan's browser
    // has opened, so the order below does not depend on how threads are scheduled.
    options.pause = [count](int, std::chrono::milliseconds) {
        const int wanted = std::min(count("quit") + 2, 3);
        auto deadline = std::chrono::steady_clock::now() + kGuard;
        while (count("open browser headless") < wanted && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
    };
    ReplayPolicy policy;
    policy.lookahead = lookahead;
    deployment_phase([options](const Plan& plan, bool headless, const RunEvidence*) { return replay_plan_with(plan, headless, options); },
                     policy);

    std::vector<std::string> opened_or_quit;
    for (const auto& c : browsers.commands())
        if (c == "open browser headless" || c == "quit") opened_or_quit.push_back(c);
    // Opened: A's, then B's while A runs; C's while B runs; every one quit.
    EXPECT_THAT(opened_or_quit, ElementsAre("open browser headless", "open browser headless", "quit",
                                            "open browser headless", "quit", "quit"));
    EXPECT_EQ(lookahead->started_ahead(), 2u);
    EXPECT_EQ(lookahead->discarded(), 0u);
}

// A plan whose replay fails before it asks for a browser (its steps are null): the one started for
// it ahead is quit at the end of the series, unused.
TEST_F(PlanSeries, BrowserStartedAheadForAPlanThatNeverAsksIsQuit) {
    serve_deployment();
    Json plans = Json::array({plan_record("id-A", "A"), Json{{"id", "id-B"}, {"name", "B"}, {"approved", true},
                                                             {"steps", nullptr}}});
    server.route("GET", "/api/v1/projects/p1/smoke-test/plans", json_reply(to_plain_text(plans)));
    testing::FakeBrowsers browsers;
    auto lookahead = SessionLookahead::create(browsers.factory(), {});
    ReplayOptions options;
    options.browser = lookahead->factory();
    options.pause = [](int, std::chrono::milliseconds) {};
    ReplayPolicy policy;
    policy.lookahead = lookahead;
    deployment_phase([options](const Plan& plan, bool headless, const RunEvidence*) { return replay_plan_with(plan, headless, options); },
                     policy);

    std::vector<std::string> opened_or_quit;
    for (const auto& c : browsers.commands())
        if (c == "open browser headless" || c == "quit") opened_or_quit.push_back(c);
    EXPECT_THAT(opened_or_quit, ::testing::UnorderedElementsAre("open browser headless", "open browser headless",
                                                                "quit", "quit"));
    EXPECT_EQ(lookahead->started_ahead(), 1u);
    EXPECT_EQ(lookahead->discarded(), 1u);
}

}  // namespace
}  // namespace smoke

namespace smoke {
namespace {

// With reports kept, every replay keeps its evidence and its report, a failed attempt's too, while
// plans run at once; each line names its report, and the deployment gets its summary page. The
// submissions are the same bytes as without reports.
TEST_F(PlanSeries, EveryReplayKeepsItsReportAndTheDeploymentItsSummary) {
    serve_deployment();
    serve_plans("p1", {"A", "B"});
    ScriptedReplay replay;
    replay.answers("A", {outcome(false, "Step 2 (click): timeout"), outcome(true)});
    testing::TempDir dir("series-reports");
    const auto root = dir.path() / "reports";
    auto keeper = std::make_shared<ReportKeeper>(root, "agent");
    const auto at = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + std::chrono::hours(19);
    keeper->now = [at] { return at; };
    ReplayPolicy policy;
    policy.parallel = 2;
    policy.retries = 2;
    policy.reports = keeper;
    deployment_phase(replay.function(), policy);

    EXPECT_EQ(replay.with_evidence(), 3);
    const std::string r = root.string();
    const std::string t = "/2026-12-16T19-00-00.";
    EXPECT_EQ(capture.lines_of("smoke-test-agent"),
              (std::vector<std::string>{
                  "INFO Running smoke tests against http://shop.test/ (project p1)",
                  "INFO Running plan 'A' against http://shop.test/",
                  "WARNING Plan 'A' attempt 1 of 3 failed: Step 2 (click): timeout (report: " + r + "/p1/plans/A" + t +
                      "000Z.html)",
                  "INFO Plan 'A' PASSED: 2/2",
                  "INFO Report: " + r + "/p1/plans/A" + t + "001Z.html",
                  "WARNING Flaky plan 'A': passed on attempt 2 after 1 failed attempt",
                  "INFO Running plan 'B' against http://shop.test/",
                  "INFO Plan 'B' PASSED: 2/2",
                  "INFO Report: " + r + "/p1/plans/B" + t + "000Z.html",
                  "INFO Testing complete for project p1 — ALL PASSED",
                  "INFO Report: " + r + "/p1/deployments" + t + "000Z.html",
              }));
    for (const char* file : {"p1/plans/A/2026-12-16T19-00-00.000Z.html", "p1/plans/A/2026-12-16T19-00-00.001Z.html",
                             "p1/plans/B/2026-12-16T19-00-00.000Z.html", "p1/deployments/2026-12-16T19-00-00.000Z.html"})
        EXPECT_TRUE(std::filesystem::is_regular_file(root / file)) << file;
    EXPECT_EQ(raw_body_of("/api/v1/smoke-test/plans/id-B/run"),
              R"({"passed":true,"total_steps":2,"passed_steps":2,"failed_steps":0,)"
              R"("step_results":[{"step":1,"action":"navigate","description":"","ok":true,"duration_ms":0}],)"
              R"("screenshots":[],"duration_ms":1200,"errors":[],"attempts":1,"flaky":false})");
}

}  // namespace
}  // namespace smoke
