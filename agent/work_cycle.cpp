#include "agent/work_cycle.hpp"

#include "core/async.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "plan/plan_addresses.hpp"
#include "plan/records.hpp"
#include "services/projects/smoke_test_api.hpp"
#include "error_tracking/sentry.hpp"

namespace smoke {
namespace {

log::Logger& agent_log() { return log::get("smoke-test-agent"); }

boost::asio::awaitable<void> no_project_work() { co_return; }

}  // namespace

WorkCycle::WorkCycle(SmokeTestAPI& api, CycleOperations ops, StopToken stop)
    : api_(api), ops_(std::move(ops)), stop_(std::move(stop)) {
    // Tests of the cycle's own bookkeeping may leave the per-project work out.
    if (!ops_.generate_test_plans) ops_.generate_test_plans = [](SmokeTestAPI&, const Json&) { return no_project_work(); };
    if (!ops_.run_replay_for_project) ops_.run_replay_for_project = [](const Json&, SmokeTestAPI&) { return no_project_work(); };
}

void WorkCycle::status(const std::string& status, const std::string& task, const Json& detail) {
    if (ops_.send_status) ops_.send_status(status, task, detail);
}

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
        Json projects = co_await api_.get_projects_needing_plans();
        require_list(projects, "projects");
        if (!projects.empty())
            log.info("Found " + std::to_string(projects.size()) + " project(s) needing test plans");
        for (const Json& raw : projects) {
            ProjectRecord project = ProjectRecord::read(raw);
            Json detail = Json::object();
            detail["title"] = text::cut(project.title, 80);
            std::string name = "plan_gen:" + text::cut(project.title, 50);
            std::string op = "agent.plan_generation";
            shared::SentryTags tags{{"project_id", project.id_text}};
            auto work = shared::sentry_transaction(name, op, tags, ops_.generate_test_plans(api_, raw));
            co_await as_busy("plan_generation", std::move(detail), std::move(work));
        }
    } catch (const std::exception& e) {
        throw_if_stopped(stop_);
        log.error(std::string("Plan generation error: ") + e.what(), e);
    }
}

boost::asio::awaitable<void> WorkCycle::smoke_test_phase() {
    auto& log = agent_log();
    Json projects;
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
        require_list(projects, "projects");
        std::vector<const Json*> selected;
        for (const Json& raw : projects)
            if (ProjectRecord::read(raw).has_demo_url) selected.push_back(&raw);
        if (!selected.empty())
            log.info("Found " + std::to_string(selected.size()) + " project(s) with demo URLs for smoke testing");
        for (std::size_t i = 0; i < selected.size() && i < kMaxSmokeTestsPerPass; ++i) {
            const Json& raw = *selected[i];
            ProjectRecord project = ProjectRecord::read(raw);
            log.info("Smoke testing project " + project.id_text);
            Json detail = Json::object();
            detail["project_id"] = project.id_text;
            detail["demo_url"] = project.demo_url;
            std::string name = "smoke_test:" + text::cut(project.demo_url_text, 40);
            std::string op = "agent.smoke_test";
            shared::SentryTags tags{{"project_id", project.id_text}};
            auto work = shared::sentry_transaction(name, op, tags, ops_.run_replay_for_project(raw, api_));
            co_await as_busy("smoke_test", std::move(detail), std::move(work));
        }
    } catch (const std::exception& e) {
        throw_if_stopped(stop_);
        log.error(std::string("Unexpected error: ") + e.what(), e);
    }
}

boost::asio::awaitable<void> WorkCycle::test_deployment(const DeploymentEntry& entry) {
    auto& log = agent_log();
    Json plans = co_await api_.get_smoke_plans(entry.project_id);
    std::vector<ServerPlan> approved = approved_plans(plans);
    bool all_passed = true;
    for (ServerPlan& plan : approved) {
        // The site the plan was written for, read before the copy's base_url becomes the test URL.
        const std::string original = original_base(plan.record);
        // Only the agent's copy changes; the server's record stays as it is.
        plan.record["base_url"] = entry.test_url;
        log.info("Running plan '" + plan.name + "' against " + entry.test_url_text);
        try {
            if (!ops_.replay_plan) throw Error("no replay engine available");
            // The deployment is what is tested: addresses on the plan's own site move onto the test URL.
            Json replayed = std::move(plan.record);
            if (!original.empty()) {
                RebasedPlan rebased = rebase_plan(replayed, original, entry.test_url_text);
                if (rebased.moved > 0)
                    log.info("Plan '" + plan.name + "' rebased from " + original + " to " + entry.test_url_text);
                replayed = std::move(rebased.plan);
            }
            ReplayResult result = co_await replay_on_pool(ops_.replay_plan, replayed);
            std::string plan_status = result.all_passed ? "PASSED" : "FAILED";
            if (!result.all_passed) all_passed = false;
            log.info("Plan '" + plan.name + "' " + plan_status + ": " + std::to_string(result.passed) + "/" +
                     std::to_string(result.total_steps));
            co_await api_.submit_smoke_result(plan.id, result);
        } catch (const std::exception& e) {
            throw_if_stopped(stop_);
            log.error("Plan '" + plan.name + "' failed: " + e.what());
            all_passed = false;
        }
    }
    co_await api_.mark_testing_complete(entry.plan_id);
    log.info("Testing complete for project " + entry.project_id_text + " — " + (all_passed ? "ALL PASSED" : "SOME FAILED"));
}

boost::asio::awaitable<void> WorkCycle::deployment_testing_phase() {
    auto& log = agent_log();
    try {
        Json entries = co_await api_.get_projects_in_testing();
        if (!entries.is_array()) entries = Json::array();
        for (const Json& raw : entries) {
            DeploymentEntry entry = DeploymentEntry::read(raw);
            if (!entry.has_test_url) continue;
            log.info("Running smoke tests against " + entry.test_url_text + " (project " + entry.project_id_text + ")");
            Json detail = Json::object();
            detail["test_url"] = entry.test_url;
            auto work = test_deployment(entry);
            co_await as_busy("smoke_test", std::move(detail), std::move(work));
        }
    } catch (const std::exception& e) {
        throw_if_stopped(stop_);
        log.error(std::string("Testing error: ") + e.what(), e);
    }
}

boost::asio::awaitable<ReplayResult> replay_on_pool(ReplayFunction replay, Json plan) {
    auto job = [replay = std::move(replay), plan = std::move(plan)] { return replay(plan, true); };
    ReplayResult result = co_await run_blocking(browser_pool(), std::move(job));
    co_return result;
}

}  // namespace smoke
