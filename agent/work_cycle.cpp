/*
 * Runs one pass of the agent's work: generating plans for projects that need them, smoke testing
 * projects with a demo URL, then replaying approved plans against deployments in testing. run_pass
 * awaits the three phases one after another, and they share the API client, the operations and the
 * stop token given to the constructor. The work on a project or deployment goes through as_busy,
 * which reports the status around it. A phase logs its own failure so that the next one still
 * runs, but once a stop is requested the exception leaves the pass instead. For a deployment,
 * deployment_series prepares copies of the plans and test_deployment replays them, submits results
 * and keeps a summary.
 */
#include "agent/work_cycle.hpp"

#include "agent/agent_log.hpp"
#include "core/async.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "agent/plan_series.hpp"
#include "agent/server_calls.hpp"
#include "plan/plan_addresses.hpp"
#include "plan/records.hpp"
#include "reports/deployment_report.hpp"
#include "reports/report_keeper.hpp"
#include "services/projects/smoke_test_api.hpp"
#include "error_tracking/sentry.hpp"

namespace smoke {
namespace {

// Stands in for project work that was not supplied: a coroutine that finishes at once, so the
// phases can await it like real work. Calling an empty std::function would throw instead.
boost::asio::awaitable<void> no_project_work() { co_return; }

// A deployment's plans made ready for its test URL, before any replay.
struct DeploymentSeries {
    std::vector<SeriesPlan> plans;
    std::vector<std::string> names;
    // The site each plan was moved from onto the test URL; empty where nothing moved.
    std::vector<std::string> rebased_from;
};

// Only the agent's copies change; the server's records stay as they are. A plan that cannot be made
// ready fails alone.
DeploymentSeries deployment_series(const std::vector<ServerPlan>& approved, const DeploymentEntry& entry,
                                   const CycleOperations& ops) {
    const std::string test_url = entry.test_url.plain();
    DeploymentSeries out;
    // Sized up front so that a plan that was not moved, or failed before it could be, still has
    // its empty entry. Index i means the same plan in approved, plans, names and rebased_from,
    // which the callbacks of test_deployment depend on.
    out.rebased_from.resize(approved.size());
    for (std::size_t i = 0; i < approved.size(); ++i) {
        Plan plan = approved[i].plan;
        SeriesPlan entry_plan;
        entry_plan.name = approved[i].name_text();
        // The site the plan was written for, read before the copy's base_url becomes the test URL.
        const std::string original = original_base(plan);
        plan.set_base_url(entry.test_url.value());
        try {
            // Checked inside the try so that a missing engine becomes the problem of each plan,
            // reported under its name, and does not end the whole deployment.
            if (!ops.replay_plan) throw Error("no replay engine available");
            // The deployment is what is tested: addresses on the plan's own site move onto the test URL.
            if (!original.empty()) {
                RebasedPlan rebased = rebase_plan(plan, original, test_url);
                // Set only when at least one address moved, so the "rebased from" log line does
                // not appear for a plan that already pointed at the test URL.
                if (rebased.moved > 0) out.rebased_from[i] = original;
                plan = std::move(rebased.plan);
            }
            entry_plan.plan = std::move(plan);
        } catch (const std::exception&) {
            // The exception is kept with the plan and the loop goes on, so the plan still takes
            // its place in the series and the indexes stay aligned.
            entry_plan.problem = std::current_exception();
        }
        keep_reports_of(entry_plan, ops.policy, entry.project_id.plain());
        // The name is copied out before entry_plan is moved into the list; after the move its
        // contents can no longer be relied on.
        out.names.push_back(entry_plan.name);
        out.plans.push_back(std::move(entry_plan));
    }
    return out;
}

}  // namespace

WorkCycle::WorkCycle(SmokeTestAPI& api, CycleOperations ops, StopToken stop)
    : api_(api), ops_(std::move(ops)), stop_(std::move(stop)) {
    // Tests of the cycle's own bookkeeping may leave the per-project work out.
    if (!ops_.generate_test_plans)
        ops_.generate_test_plans = [](SmokeTestAPI&, const ProjectRecord&) { return no_project_work(); };
    if (!ops_.run_replay_for_project)
        ops_.run_replay_for_project = [](const ProjectRecord&, SmokeTestAPI&) { return no_project_work(); };
}

void WorkCycle::status(const std::string& status, const std::string& task, const Json& detail) {
    if (ops_.send_status) ops_.send_status(status, task, detail);
}

// An asio awaitable does not start until it is awaited, so "busy" goes out before the work's
// coroutine begins. The task and detail are taken by value because this coroutine needs them after
// its caller's expressions are gone.
boost::asio::awaitable<void> WorkCycle::as_busy(std::string task, Json detail, boost::asio::awaitable<void> work) {
    status("busy", task, detail);
    co_await std::move(work);
    status("idle");
}

boost::asio::awaitable<void> WorkCycle::run_pass() {
    co_await plan_generation_phase();
    co_await smoke_test_phase();
    co_await deployment_testing_phase();
}

boost::asio::awaitable<void> WorkCycle::plan_generation_phase() {
    auto& log = agent_log();
    try {
        std::vector<ProjectRecord> projects = co_await api_.get_projects_needing_plans();
        if (!projects.empty())
            log.info("Found " + std::to_string(projects.size()) + " project(s) needing test plans");
        for (const ProjectRecord& listed : projects) {
            const ProjectRecord& project = listed.require();
            Json detail = Json::object();
            detail["title"] = text::cut(project.title, 80);
            std::string name = "plan_gen:" + text::cut(project.title, 50);
            std::string op = "agent.plan_generation";
            // These named locals stay alive in this frame until the awaited work has ended, which
            // temporaries passed to sentry_transaction would not.
            SentryTags tags{{"project_id", project.id_text()}};
            auto work = sentry_transaction(name, op, tags, ops_.generate_test_plans(api_, project));
            co_await as_busy("plan_generation", std::move(detail), std::move(work));
        }
    } catch (const std::exception& e) {
        // Comes before the log call so that ending on request is not logged as an error. The try
        // surrounds the whole loop, so after any other failure the remaining projects are not
        // reached in this pass.
        throw_if_stopped(stop_);
        log.error(std::string("Plan generation error: ") + e.what(), e);
    }
}

boost::asio::awaitable<void> WorkCycle::smoke_test_phase() {
    auto& log = agent_log();
    std::vector<ProjectRecord> projects;
    // Only the listing is reported by kind: a failure that leaves a project's smoke test (a browser
    // driver that refused its connection, say) is an unexpected error, never "cannot reach".
    try {
        projects = co_await api_.get_projects_awaiting_smoke_test();
    } catch (const HttpStatusError& e) {
        throw_if_stopped(stop_);
        log.error("API error: " + std::to_string(e.status()));
        co_return;
    } catch (const ConnectError&) {
        throw_if_stopped(stop_);
        log.warning("Cannot reach projects API — will retry");
        co_return;
    } catch (const std::exception& e) {
        throw_if_stopped(stop_);
        log.error(std::string("Unexpected error: ") + e.what(), e);
        co_return;
    }
    try {
        // Holds pointers into projects, so that vector must not be changed or moved while the loop
        // below runs.
        std::vector<const ProjectRecord*> selected;
        for (const ProjectRecord& listed : projects)
            if (listed.require().demo_url.has_value()) selected.push_back(&listed);
        if (!selected.empty())
            log.info("Found " + std::to_string(selected.size()) + " project(s) with demo URLs for smoke testing");
        // Projects beyond the limit are left out of this pass, although the count logged above
        // includes them.
        for (std::size_t i = 0; i < selected.size() && i < kMaxSmokeTestsPerPass; ++i) {
            const ProjectRecord& project = *selected[i];
            log.info("Smoke testing project " + project.id_text());
            Json detail = Json::object();
            detail["project_id"] = project.id_text();
            detail["demo_url"] = project.demo_url.value();
            std::string name = "smoke_test:" + text::cut(project.demo_url_text(), 40);
            std::string op = "agent.smoke_test";
            SentryTags tags{{"project_id", project.id_text()}};
            auto work = sentry_transaction(name, op, tags, ops_.run_replay_for_project(project, api_));
            co_await as_busy("smoke_test", std::move(detail), std::move(work));
        }
    } catch (const std::exception& e) {
        throw_if_stopped(stop_);
        log.error(std::string("Unexpected error: ") + e.what(), e);
    }
}

// Replays the approved plans of one deployment against its test URL. The entry is held by
// reference across every await, so the caller must keep its list alive until this finishes, as
// deployment_testing_phase does by awaiting it inside its loop.
boost::asio::awaitable<void> WorkCycle::test_deployment(const DeploymentEntry& entry) {
    auto& log = agent_log();
    std::vector<ServerPlan> approved = co_await approved_plans_or_none(api_, entry.project_id.value());
    const std::string test_url = entry.test_url.plain();
    DeploymentSeries prepared = deployment_series(approved, entry, ops_);
    std::vector<SeriesPlan>& series = prepared.plans;
    // The callbacks read names from here and not from series, because series is moved into
    // replay_series before they run.
    const std::vector<std::string>& names = prepared.names;
    const std::vector<std::string>& rebased_from = prepared.rebased_from;

    // Starts true and is only ever cleared, by a plan that failed to run or by a result in which
    // not everything passed.
    bool all_passed = true;
    DeploymentSummary summary;
    summary.project = entry.project_id.plain();
    summary.test_url = test_url;
    // Every plan gets its named row before the first replay, so report can fill in row i directly.
    summary.plans.resize(series.size());
    for (std::size_t i = 0; i < names.size(); ++i) summary.plans[i].name = names[i];
    // The callbacks capture this frame's locals by reference. That holds because replay_series is
    // awaited below, before any of those locals goes away.
    SeriesCalls calls;
    calls.announce = [&](std::size_t i) -> boost::asio::awaitable<void> {
        const std::string& plan_name = names[i];
        log.info("Running plan '" + plan_name + "' against " + test_url);
        if (!rebased_from[i].empty())
            log.info("Plan '" + plan_name + "' rebased from " + rebased_from[i] + " to " + test_url);
        co_return;
    };
    // Reads the run's result without a check, so it may be called only for a run that has one;
    // report looks at the failure first for the same reason.
    calls.submit = [&](std::size_t i, const PlanRun& run) -> boost::asio::awaitable<void> {
        co_await submit_run(api_, approved[i].id.value(), *run.result);
    };
    calls.report = [&](std::size_t i, const PlanRun& run, bool submit) -> boost::asio::awaitable<void> {
        const std::string& plan_name = names[i];
        if (run.failure) {
            // An exception_ptr gives no access to its message, so it is thrown again here just to
            // read what().
            try {
                std::rethrow_exception(run.failure);
            } catch (const std::exception& e) {
                log.error("Plan '" + plan_name + "' failed: " + e.what());
                summary.plans[i].error = e.what();
            }
            all_passed = false;
            co_return;
        }
        const ReplayResult& result = *run.result;
        if (!result.all_passed) all_passed = false;
        DeploymentPlanOutcome& outcome = summary.plans[i];
        outcome.verdict = result.all_passed ? DeploymentPlanOutcome::Verdict::passed : DeploymentPlanOutcome::Verdict::failed;
        outcome.passed_steps = result.passed;
        outcome.total_steps = result.total_steps;
        // Where a run has several reports, the summary points to the last one.
        if (!run.reports.empty()) outcome.report = run.reports.back().path;
        if (result.comparison) outcome.changes = result.comparison->changes;
        FinishedPlan done;
        done.name = plan_name;
        // For a run with 4 of 5 steps passed this reads "Plan 'Checkout' FAILED: 4/5".
        done.verdict_line = "Plan '" + plan_name + "' " + (result.all_passed ? "PASSED" : "FAILED") + ": " +
                            std::to_string(result.passed) + "/" + std::to_string(result.total_steps);
        // Left empty when the result is not to be submitted from here. This callback and the next
        // refer to locals of report, which stay alive while tell_finished_plan is awaited.
        if (submit)
            done.submit = [&]() -> boost::asio::awaitable<void> { co_await submit_run(api_, approved[i].id.value(), result); };
        done.post = [&](std::string line) -> boost::asio::awaitable<void> {
            co_await post_project_log(api_, entry.project_id.value(), line);
        };
        co_await tell_finished_plan(run, std::move(done));
    };
    co_await replay_series(std::move(series), ops_.replay_plan, ops_.policy, std::move(calls), stop_,
                           /*failure_ends_series=*/false);
    // Reached only when the series ended without an exception, so a stop leaves the deployment
    // unmarked. A failed mark is dealt with inside mark_complete and does not prevent the summary.
    co_await mark_complete(api_, entry.plan_id.value());
    KeptReport page;
    if (ops_.policy.reports) {
        // A stop cuts the series short with StoppedError: no summary of a deployment half tested.
        page = co_await run_blocking(io_pool(), [reports = ops_.policy.reports, summary = std::move(summary)] {
            return reports->keep_deployment(summary);
        });
        if (!page.problem.empty())
            log.warning("No summary page kept for the deployment of project " + entry.project_id.plain() + ": " +
                        page.problem);
    }
    log.info("Testing complete for project " + entry.project_id.plain() + " — " +
             (all_passed ? "ALL PASSED" : "SOME FAILED"));
    log_report_line(log, page);
}

boost::asio::awaitable<void> WorkCycle::deployment_testing_phase() {
    auto& log = agent_log();
    try {
        std::vector<DeploymentEntry> entries = co_await deployments_or_none(api_);
        for (const DeploymentEntry& listed : entries) {
            const DeploymentEntry& entry = listed.require();
            // An entry without a test URL is passed over entirely: nothing is replayed and it is
            // not marked complete.
            if (!entry.test_url.has_value()) continue;
            log.info("Running smoke tests against " + entry.test_url.plain() + " (project " + entry.project_id.plain() + ")");
            Json detail = Json::object();
            detail["test_url"] = entry.test_url.value();
            auto work = test_deployment(entry);
            co_await as_busy("smoke_test", std::move(detail), std::move(work));
        }
    } catch (const std::exception& e) {
        // A list that cannot be had arrives as an empty one, so what is caught here comes from
        // handling the entries. It ends the phase for the remaining ones.
        throw_if_stopped(stop_);
        log.error(std::string("Testing error: ") + e.what(), e);
    }
}

boost::asio::awaitable<ReplayResult> replay_on_pool(ReplayFunction replay, Plan plan) {
    // The job owns its replay function and plan, so what it uses on the pool's thread does not
    // depend on this coroutine's parameters.
    auto job = [replay = std::move(replay), plan = std::move(plan)] { return replay(plan, true, nullptr); };
    ReplayResult result = co_await run_blocking(browser_pool(), std::move(job));
    co_return result;
}

}  // namespace smoke
