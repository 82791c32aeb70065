#include "agent/project_smoke_test.hpp"

#include <vector>

#include "services/projects/smoke_test_api.hpp"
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

// Replays one plan on the browser pool. A plain function with by-value parameters: the job outlives
// nothing it refers to.
boost::asio::awaitable<ReplayResult> replay_on_pool(ReplayFunction replay, Json plan) {
    auto job = [replay = std::move(replay), plan = std::move(plan)] { return replay(plan, true); };
    ReplayResult result = co_await run_blocking(browser_pool(), std::move(job));
    co_return result;
}

boost::asio::awaitable<SmokeResult> smoke_test_on_pool(std::string url, StopToken stop) {
    auto job = [url = std::move(url), stop = std::move(stop)] {
        SmokeTestOptions options;
        options.stop = stop;
        return smoke_test_web(url, std::chrono::seconds(30), options);
    };
    SmokeResult result = co_await run_blocking(browser_pool(), std::move(job));
    co_return result;
}

// The server's plan records that are approved, in the server's order. An answer that is no list
// reads as no plans, like a failed request.
std::vector<Json> approved_plans(const Json& plans) {
    std::vector<Json> approved;
    if (!plans.is_array()) return approved;
    for (const Json& plan : plans) {
        if (!plan.is_object())
            throw Error(std::string("expected a plan record to be an object, got ") + plan.type_name());
        if (has_value(plan, "approved")) approved.push_back(plan);
    }
    return approved;
}

// Every argument of a co_awaited call below is a named local: g++ 12 may destroy temporaries built
// inside a co_await expression twice.
boost::asio::awaitable<void> replay_server_plans(const Json& project_key, const std::string& project_id,
                                                 const std::vector<Json>& plans, SmokeTestAPI& api,
                                                 const ReplayFunction& replay) {
    auto& log = agent_log();
    const std::string log_type = "smoke_test";
    for (const Json& plan : plans) {
        std::string plan_name = plan.contains("name") ? text_of(plan["name"]) : "unknown";
        const Json plan_id = plan.contains("id") ? plan["id"] : Json();
        log.info("Replaying plan '" + plan_name + "' for project " + project_id);
        std::string before = "Replaying test plan: " + plan_name;
        co_await api.post_log(project_key, before, log_type);

        ReplayResult result = co_await replay_on_pool(replay, plan);
        std::string status = result.all_passed ? "PASSED" : "FAILED";
        log.info("Plan replay " + status + ": " + counts(result) + " passed");
        co_await api.submit_smoke_result(plan_id, result);
        std::string after = "Plan '" + plan_name + "' " + status + ": " + counts(result) + " steps passed";
        co_await api.post_log(project_key, after, log_type);
    }
}

}  // namespace

std::string local_plan_name(std::string_view project_name) {
    std::string name = text::to_lower(project_name);
    for (char& c : name)
        if (c == ' ') c = '-';
    return name;
}

boost::asio::awaitable<void> run_replay_for_project(const Json& project, SmokeTestAPI& api, ReplayFunction replay,
                                                    std::filesystem::path plans, StopToken stop) {
    auto& log = agent_log();
    const Json project_key = project.contains("id") ? project["id"] : Json();
    const std::string project_id = member_text(project, "id");
    const std::string demo_url = member_text(project, "demo_url");

    Json server_plans = co_await api.get_smoke_plans(project_key);
    std::vector<Json> approved = approved_plans(server_plans);
    if (!approved.empty()) {
        co_await replay_server_plans(project_key, project_id, approved, api, replay);
        co_return;
    }

    // A name with "/" matches no file: plan names never lead outside the plans directory.
    std::string plan_name = local_plan_name(member_text(project, "name"));
    if (plan_exists(plans, plan_name)) {
        log.info("Found local plan '" + plan_name + "' for project " + project_id);
        Json plan = load_plan(plans, plan_name);
        ReplayResult result = co_await replay_on_pool(replay, std::move(plan));
        std::string status = result.all_passed ? "PASSED" : "FAILED";
        log.info("Local plan replay " + status + ": " + counts(result) + " passed");
        co_return;
    }

    if (demo_url.empty()) {
        log.warning("Project " + project_id + " has no demo_url and no test plans, skipping");
        co_return;
    }

    log.info("No plan found, running generic smoke test for " + demo_url);
    SmokeResult result = co_await smoke_test_on_pool(demo_url, stop);
    std::string status = result.passed ? "PASSED" : "FAILED";
    // No load time was measured when the probe failed or the browser gave up before the page loaded.
    std::string load = result.load_time_ms ? std::to_string(*result.load_time_ms) + "ms" : "n/a";
    log.info("Project " + project_id + ": " + status + " (load=" + load + ")");
}

}  // namespace smoke
