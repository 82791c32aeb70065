/*
 * Tests one project by the first means that applies: approved server plans, then a local plan
 * file, then a generic smoke test of the demo URL. Both kinds of plan become SeriesPlan entries
 * handed to replay_series, with callbacks that decide what is posted and submitted; the generic
 * test runs as a single job on the browser pool. The callbacks and coroutines share the project
 * record held in run_replay_for_project's frame, so each series is awaited before that frame ends.
 * An error in a replay ends the project's test and reaches the caller.
 */
#include "agent/project_smoke_test.hpp"

#include <vector>

#include "agent/agent_log.hpp"
#include "agent/plan_series.hpp"
#include "agent/run_changes.hpp"
#include "reports/report_keeper.hpp"
#include "reports/run_evidence.hpp"
#include "services/browser/browser_session.hpp"
#include "agent/server_calls.hpp"
#include "plan/records.hpp"
#include "services/projects/smoke_test_api.hpp"
#include "plan/plan_addresses.hpp"
#include "replayer/smoke_test_web.hpp"
#include "agent/work_cycle.hpp"
#include "core/async.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace smoke {
namespace {

// Passed steps over all steps, such as "4/5".
std::string counts(const ReplayResult& r) { return std::to_string(r.passed) + "/" + std::to_string(r.total_steps); }

// The plan as replayed: relative addresses resolve against its own base_url, else the demo URL.
Plan with_demo_base(Plan plan, const ProjectRecord& project) {
    // The plan's own base_url wins. demo_url is raw JSON and may hold something other than a
    // string, which is left unused.
    if (plan_base_url(plan).empty() && project.demo_url.has_value() && project.demo_url.value().is_string())
        plan.set_base_url(project.demo_url.value());
    return plan;
}

// What the pool job hands back; `report` stays default when no keeper was given.
struct SmokeTestDone {
    SmokeResult result;
    KeptReport report;
};

// The generic smoke test on the browser pool; with a keeper, its report is written there too.
// With a keeper and SMOKE_CHANGES on, the test is compared with its history beside its reports.
boost::asio::awaitable<SmokeTestDone> smoke_test_on_pool(std::string url, StopToken stop, BrowserFactory browser,
                                                         std::shared_ptr<ReportKeeper> reports, std::string project,
                                                         ChangesMode changes) {
    // Everything is moved into the job, which runs on a pool thread and so must not refer to this
    // coroutine's parameters.
    auto job = [url = std::move(url), stop = std::move(stop), browser = std::move(browser), reports = std::move(reports),
                project = std::move(project), changes] {
        SmokeTestOptions options;
        options.stop = stop;
        options.browser = browser;
        SmokeTestDone done;
        if (!reports) {
            done.result = smoke_test_web(url, std::chrono::seconds(30), options);
            return done;
        }
        RunEvidence evidence;
        // Pages are watched only for a comparison; with changes off the report still gets its
        // evidence, and compare_smoke below returns at once.
        if (changes != ChangesMode::off) evidence.watch_pages();
        // The evidence wraps the browser factory to see what the test does, so an empty factory is
        // replaced by the local browser before it is wrapped.
        options.browser = evidence.watch(browser ? browser : real_browser());
        done.result = smoke_test_web(url, std::chrono::seconds(30), options);
        // Runs before the report is kept, since it stores the comparison in the result and, in
        // fail mode, changes the verdict the report shows.
        compare_smoke(smoke_history_folder(reports->folder(), project), "the smoke test of project " + project, done.result,
                      evidence.pages_seen(), changes);
        done.report = reports->keep_smoke_test(project, done.result, evidence);
        return done;
    };
    SmokeTestDone done = co_await run_blocking(browser_pool(), std::move(job));
    co_return done;
}

// Replays the approved plans as one series. `series` is built in the order of `plans`, so the
// index i given to each callback points to the same plan in both.
boost::asio::awaitable<void> replay_server_plans(const ProjectRecord& project, const std::vector<ServerPlan>& plans,
                                                 SmokeTestAPI& api, const ReplayFunction& replay,
                                                 const ReplayPolicy& policy, const StopToken& stop) {
    auto& log = agent_log();
    // Refers into `project`, which the caller keeps alive until this has been awaited.
    const Json& project_id = project.id.value();
    std::vector<SeriesPlan> series;
    for (const ServerPlan& plan : plans) {
        SeriesPlan entry;
        entry.name = plan.name_text();
        // A copy with its base address filled in; the ServerPlan itself stays unchanged and still
        // supplies the name and id.
        entry.plan = with_demo_base(plan.plan, project);
        // Comes after the name is set, because the name is copied into the report and history
        // functions.
        keep_reports_of(entry, policy, project.id_text());
        series.push_back(std::move(entry));
    }
    // The callbacks capture this frame by reference. That holds because replay_series is awaited
    // below and makes its last call before it returns.
    SeriesCalls calls;
    calls.announce = [&](std::size_t i) -> boost::asio::awaitable<void> {
        const std::string plan_name = plans[i].name_text();
        log.info("Replaying plan '" + plan_name + "' for project " + project.id_text());
        co_await post_project_log(api, project_id, "Replaying test plan: " + plan_name);
    };
    // Used when several plans run at once. Workers call it only for a replay that ended without an
    // error, so the result is there to read.
    calls.submit = [&](std::size_t i, const PlanRun& run) -> boost::asio::awaitable<void> {
        co_await submit_run(api, plans[i].id.value(), *run.result);
    };
    calls.report = [&](std::size_t i, const PlanRun& run, bool submit) -> boost::asio::awaitable<void> {
        // Never empty here: with failure_ends_series true, replay_series passes a replay's error
        // on and does not call report for it.
        const ReplayResult& result = *run.result;
        const std::string status = result.all_passed ? "PASSED" : "FAILED";
        FinishedPlan done;
        done.name = plans[i].name_text();
        done.verdict_line = "Plan replay " + status + ": " + counts(result) + " passed";
        // False when a worker has already submitted the run; leaving done.submit empty then keeps
        // it from being sent a second time.
        if (submit)
            done.submit = [&]() -> boost::asio::awaitable<void> { co_await submit_run(api, plans[i].id.value(), result); };
        done.post = [&](std::string line) -> boost::asio::awaitable<void> {
            co_await post_project_log(api, project_id, line);
        };
        done.after = "Plan '" + done.name + "' " + status + ": " + counts(result) + " steps passed";
        co_await tell_finished_plan(run, std::move(done));
    };
    // A replay that fails with an error ends the project's smoke test, as it ends the phase.
    co_await replay_series(std::move(series), replay, policy, std::move(calls), stop, /*failure_ends_series=*/true);
}

}  // namespace

// Each space gives its own "-", so "My Web Shop" becomes "my-web-shop" and two spaces in a row
// become "--".
std::string local_plan_name(std::string_view project_name) {
    std::string name = text::to_lower(project_name);
    for (char& c : name)
        if (c == ' ') c = '-';
    return name;
}

// Each branch that replays something returns, so a project with approved plans never reaches its
// local file or the generic test, even when those plans fail.
boost::asio::awaitable<void> run_replay_for_project(const ProjectRecord& listed, SmokeTestAPI& api, ReplayFunction replay,
                                                    std::filesystem::path plans, StopToken stop,
                                                    BrowserFactory browser, ReplayPolicy policy) {
    auto& log = agent_log();
    // Copied at once: the caller's record is not needed across the awaits below.
    const ProjectRecord project = listed.require();

    // An empty list is no error here; the project goes on to its local plan.
    std::vector<ServerPlan> approved = co_await approved_plans_or_none(api, project.id.value());
    if (!approved.empty()) {
        co_await replay_server_plans(project, approved, api, replay, policy, stop);
        co_return;
    }

    // A name with "/" matches no file: plan names never lead outside the plans directory.
    std::string plan_name = local_plan_name(project.name);
    // A missing file leads on to the generic test, while a file that exists but cannot be loaded
    // throws from load_plan and does not fall back.
    if (plan_exists(plans, plan_name)) {
        log.info("Found local plan '" + plan_name + "' for project " + project.id_text());
        // A series of one takes the one-at-a-time path whatever the policy's parallel says, though
        // retries, reports and the comparison still apply.
        std::vector<SeriesPlan> series(1);
        series[0].name = plan_name;
        series[0].plan = with_demo_base(load_plan(plans, plan_name), project);
        keep_reports_of(series[0], policy, project.id_text());
        SeriesCalls calls;
        calls.announce = [](std::size_t) -> boost::asio::awaitable<void> { co_return; };
        // Nothing calls this for a single plan, since that path submits through report; it is
        // filled in so that no call is left empty.
        calls.submit = [](std::size_t, const PlanRun&) -> boost::asio::awaitable<void> { co_return; };
        // Only logged: a local plan's runs are not reported to the projects server.
        calls.report = [&](std::size_t, const PlanRun& run, bool) -> boost::asio::awaitable<void> {
            // `submit` and `post` stay empty: nothing goes to the server, and tell_finished_plan
            // logs heals at WARNING instead.
            FinishedPlan done;
            done.name = plan_name;
            done.verdict_line = std::string("Local plan replay ") + (run.result->all_passed ? "PASSED" : "FAILED") +
                                ": " + counts(*run.result) + " passed";
            co_await tell_finished_plan(run, std::move(done));
        };
        co_await replay_series(std::move(series), replay, policy, std::move(calls), stop, /*failure_ends_series=*/true);
        co_return;
    }

    // The last resort needs an address; without one the project is skipped with a warning, not
    // counted as a failure.
    const std::string demo_url = project.demo_url_text();
    if (demo_url.empty()) {
        log.warning("Project " + project.id_text() + " has no demo_url and no test plans, skipping");
        co_return;
    }

    log.info("No plan found, running generic smoke test for " + demo_url);
    SmokeTestDone done =
        co_await smoke_test_on_pool(demo_url, stop, browser, policy.reports, project.id_text(), policy.changes);
    const SmokeResult& result = done.result;
    if (!done.report.problem.empty())
        log.warning("No report kept for the smoke test of project " + project.id_text() + ": " + done.report.problem);
    // Read after the comparison, so in fail mode a test whose steps went well still shows FAILED
    // here when something changed.
    std::string status = result.passed ? "PASSED" : "FAILED";
    // No load time was measured when the probe failed or the browser gave up before the page loaded.
    std::string load = result.load_time_ms ? std::to_string(*result.load_time_ms) + "ms" : "n/a";
    log.info("Project " + project.id_text() + ": " + status + " (load=" + load + ")");
    log_report_line(log, done.report);
    // A copy in this frame, so the posting callback below can refer to it while tell_changes is
    // awaited.
    const Json project_id = project.id.value();
    // Changes are the only thing the generic test can post to the project log; its verdict and
    // load time are only logged.
    co_await tell_changes("Smoke test of project " + project.id_text(), result.comparison, policy.changes,
                          [&api, &project_id](std::string line) -> boost::asio::awaitable<void> {
                              co_await post_project_log(api, project_id, line);
                          });
}

}  // namespace smoke
