#pragma once
// What a failed projects-server call means to the cycle, in one place. Plan lists and deployment
// lists that cannot be had read as nothing to do; run submissions, testing-complete marks and project
// log lines are side channels: a refusal (an error status) is dropped without a trace, a request that
// failed is logged where the cycle reports it, and none of them fails the caller.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "plan/records.hpp"
#include "plan/results.hpp"

namespace smoke {

class SmokeTestAPI;

// The project's approved plans in the server's order; none when the list cannot be had. A record
// that is not an object still fails the caller.
boost::asio::awaitable<std::vector<ServerPlan>> approved_plans_or_none(SmokeTestAPI& api, const Json& project_id);
// The deployments in testing; none when the list cannot be had.
boost::asio::awaitable<std::vector<DeploymentEntry>> deployments_or_none(SmokeTestAPI& api);
// Logs ERROR "Failed to submit smoke result: {error}" when the request failed.
boost::asio::awaitable<void> submit_run(SmokeTestAPI& api, const Json& plan_id, const ReplayResult& result);
// Logs ERROR "Failed to mark testing complete: {error}" when the request failed.
boost::asio::awaitable<void> mark_complete(SmokeTestAPI& api, const Json& plan_id);
// A project log line of type "smoke_test"; dropped without a log line when it cannot be delivered.
boost::asio::awaitable<void> post_project_log(SmokeTestAPI& api, const Json& project_id, const std::string& message);

}  // namespace smoke
