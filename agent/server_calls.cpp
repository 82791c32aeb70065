#include "agent/server_calls.hpp"

#include "agent/agent_log.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "services/projects/smoke_test_api.hpp"

namespace smoke {

boost::asio::awaitable<std::vector<ServerPlan>> approved_plans_or_none(SmokeTestAPI& api, const Json& project_id) {
    std::vector<ServerPlan> plans;
    try {
        plans = co_await api.get_smoke_plans(project_id);
    } catch (const std::exception&) {
        // A project whose plans cannot be had is tested as one without plans.
    }
    co_return approved_plans(plans);
}

boost::asio::awaitable<std::vector<DeploymentEntry>> deployments_or_none(SmokeTestAPI& api) {
    std::vector<DeploymentEntry> entries;
    try {
        entries = co_await api.get_projects_in_testing();
    } catch (const std::exception&) {
        // Nothing to test this pass; the next pass asks again.
    }
    co_return entries;
}

boost::asio::awaitable<void> submit_run(SmokeTestAPI& api, const Json& plan_id, const ReplayResult& result) {
    try {
        co_await api.submit_smoke_result(plan_id, result);
    } catch (const HttpStatusError&) {
        // A refused run is the server's decision.
    } catch (const std::exception& e) {
        agent_log().error(std::string("Failed to submit smoke result: ") + e.what());
    }
}

boost::asio::awaitable<void> mark_complete(SmokeTestAPI& api, const Json& plan_id) {
    try {
        co_await api.mark_testing_complete(plan_id);
    } catch (const HttpStatusError&) {
    } catch (const std::exception& e) {
        agent_log().error(std::string("Failed to mark testing complete: ") + e.what());
    }
}

boost::asio::awaitable<void> post_project_log(SmokeTestAPI& api, const Json& project_id, const std::string& message) {
    try {
        co_await api.post_log(project_id, message);
    } catch (const std::exception&) {
        // Project log lines are a side channel: what cannot be delivered is dropped.
    }
}

}  // namespace smoke
