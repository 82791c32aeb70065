#pragma once
// One pass of the work cycle: plan generation, smoke tests, deployment testing. Each phase is its
// own failure boundary.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

#include "core/json.hpp"
#include "replayer/results.hpp"

namespace smoke {

class SmokeTestAPI;

// The per-project work the phases call; set by the agent's entry, replaced by fakes nowhere but in
// tests of the cycle's own bookkeeping.
struct CycleOperations {
    std::function<boost::asio::awaitable<void>(SmokeTestAPI&, const Json& project)> generate_test_plans;
    std::function<boost::asio::awaitable<void>(const Json& project, SmokeTestAPI&)> run_replay_for_project;
    // Blocking replay of one plan record; run on the browser pool.
    std::function<ReplayResult(const Json& plan, bool headless)> replay_plan;
    // Status over the agent link; task and detail are left out when empty.
    std::function<void(const std::string& status, const std::string& task, const Json& detail)> send_status;
};

class WorkCycle {
public:
    WorkCycle(SmokeTestAPI& api, CycleOperations ops) : api_(api), ops_(std::move(ops)) {}

    boost::asio::awaitable<void> run_pass();
    boost::asio::awaitable<void> plan_generation_phase();
    boost::asio::awaitable<void> smoke_test_phase();
    boost::asio::awaitable<void> deployment_testing_phase();

    // The projects of one pass that the smoke-test phase tests.
    static constexpr std::size_t kMaxSmokeTestsPerPass = 10;

private:
    void status(const std::string& status, const std::string& task = {}, const Json& detail = Json::object());

    SmokeTestAPI& api_;
    CycleOperations ops_;
};

// A record's member as text for status details and log lines: "" when absent or null.
std::string member_text(const Json& record, std::string_view key);

}  // namespace smoke
