#include "agent/project_smoke_test.hpp"

#include <vector>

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

log::Logger& agent_log() { return log::get("smoke-test-agent"); }

std::string counts(const ReplayResult& r) { return std::to_string(r.passed) + "/" + std::to_string(r.total_steps); }

// The plan as replayed: relative addresses resolve against its own base_url, else the demo URL.
Json with_demo_base(Json plan, const ProjectRecord& project) {
    if (plan.is_object() && plan_base_url(plan).empty() && project.has_demo_url && project.demo_url.is_string())
        plan["base_url"] = project.demo_url;
    return plan;
}

boost::asio::awaitable<SmokeResult> smoke_test_on_pool(std::string url, StopToken stop, BrowserFactory browser) {
    auto job = [url = std::move(url), stop = std::move(stop), browser = std::move(browser)] {
        SmokeTestOptions options;
        options.stop = stop;
        options.browser = browser;
        return smoke_test_web(url, std::chrono::seconds(30), options);
    };
    SmokeResult result = co_await run_blocking(browser_pool(), std::move(job));
    co_return result;
}

// Every argument of a co_awaited call below is a named local (co_await temporaries: core/async.hpp).
boost::asio::awaitable<void> replay_server_plans(const ProjectRecord& project, const std::vector<ServerPlan>& plans,
                                                 SmokeTestAPI& api, const ReplayFunction& replay) {
    auto& log = agent_log();
    const std::string log_type = "smoke_test";
    for (const ServerPlan& plan : plans) {
        log.info("Replaying plan '" + plan.name + "' for project " + project.id_text);
        std::string before = "Replaying test plan: " + plan.name;
        co_await api.post_log(project.id, before, log_type);

        Json replayed = with_demo_base(plan.record, project);
        ReplayResult result = co_await replay_on_pool(replay, std::move(replayed));
        std::string status = result.all_passed ? "PASSED" : "FAILED";
        log.info("Plan replay " + status + ": " + counts(result) + " passed");
        co_await api.submit_smoke_result(plan.id, result);
        std::string after = "Plan '" + plan.name + "' " + status + ": " + counts(result) + " steps passed";
        co_await api.post_log(project.id, after, log_type);
    }
}

}  // namespace

std::string local_plan_name(std::string_view project_name) {
    std::string name = text::to_lower(project_name);
    for (char& c : name)
        if (c == ' ') c = '-';
    return name;
}

boost::asio::awaitable<void> run_replay_for_project(const Json& record, SmokeTestAPI& api, ReplayFunction replay,
                                                    std::filesystem::path plans, StopToken stop,
                                                    BrowserFactory browser) {
    auto& log = agent_log();
    const ProjectRecord project = ProjectRecord::read(record);

    Json server_plans = co_await api.get_smoke_plans(project.id);
    std::vector<ServerPlan> approved = approved_plans(server_plans);
    if (!approved.empty()) {
        co_await replay_server_plans(project, approved, api, replay);
        co_return;
    }

    // A name with "/" matches no file: plan names never lead outside the plans directory.
    std::string plan_name = local_plan_name(project.name);
    if (plan_exists(plans, plan_name)) {
        log.info("Found local plan '" + plan_name + "' for project " + project.id_text);
        Json plan = with_demo_base(load_plan(plans, plan_name), project);
        ReplayResult result = co_await replay_on_pool(replay, std::move(plan));
        std::string status = result.all_passed ? "PASSED" : "FAILED";
        log.info("Local plan replay " + status + ": " + counts(result) + " passed");
        co_return;
    }

    if (project.demo_url_text.empty()) {
        log.warning("Project " + project.id_text + " has no demo_url and no test plans, skipping");
        co_return;
    }

    log.info("No plan found, running generic smoke test for " + project.demo_url_text);
    SmokeResult result = co_await smoke_test_on_pool(project.demo_url_text, stop, browser);
    std::string status = result.passed ? "PASSED" : "FAILED";
    // No load time was measured when the probe failed or the browser gave up before the page loaded.
    std::string load = result.load_time_ms ? std::to_string(*result.load_time_ms) + "ms" : "n/a";
    log.info("Project " + project.id_text + ": " + status + " (load=" + load + ")");
}

}  // namespace smoke
