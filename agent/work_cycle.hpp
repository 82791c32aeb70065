#pragma once
// One pass of the work cycle: plan generation, smoke tests, deployment testing. Each phase is its
// own failure boundary.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "core/stop.hpp"
#include "plan/plan.hpp"
#include "plan/records.hpp"
#include "plan/results.hpp"
#include "settings/settings.hpp"

namespace smoke {

class SmokeTestAPI;
class SessionLookahead;
class RunEvidence;
class ReportKeeper;

// Blocking replay of one plan. With `evidence`, the run keeps its evidence there (pictures of failed
// and "screenshot" steps, the console's errors) for its report; without, it keeps none.
using ReplayFunction = std::function<ReplayResult(const Plan& plan, bool headless, const RunEvidence* evidence)>;

// How the phases replay the approved plans of a project.
struct ReplayPolicy {
    // Plans of one project replayed at once (SMOKE_PARALLEL).
    int parallel = 1;
    // Fresh replays of a plan that failed (SMOKE_RETRIES).
    int retries = 0;
    // Starts the next plan's session while a plan runs; it must open the sessions of `replay_plan`.
    // None: each session starts when its plan does.
    std::shared_ptr<SessionLookahead> lookahead;
    // Where each run's report is kept, and a deployment's summary page; none: no reports.
    std::shared_ptr<ReportKeeper> reports;
    // What is done with a run's changes since the last good runs, kept beside its reports
    // (SMOKE_CHANGES); without reports, nothing.
    ChangesMode changes = ChangesMode::off;
};

// The per-project work the phases call; set by the agent's entry, replaced by fakes nowhere but in
// tests of the cycle's own bookkeeping.
struct CycleOperations {
    std::function<boost::asio::awaitable<void>(SmokeTestAPI&, const ProjectRecord& project)> generate_test_plans;
    std::function<boost::asio::awaitable<void>(const ProjectRecord& project, SmokeTestAPI&)> run_replay_for_project;
    // Run on the browser pool.
    ReplayFunction replay_plan;
    ReplayPolicy policy;
    // Status over the agent link; task and detail are left out when empty.
    std::function<void(const std::string& status, const std::string& task, const Json& detail)> send_status;
};

class WorkCycle {
public:
    // A requested stop ends the pass at the next boundary without a log line (StoppedError).
    WorkCycle(SmokeTestAPI& api, CycleOperations ops, StopToken stop = {});

    boost::asio::awaitable<void> run_pass();
    boost::asio::awaitable<void> plan_generation_phase();
    boost::asio::awaitable<void> smoke_test_phase();
    boost::asio::awaitable<void> deployment_testing_phase();

    // The projects of one pass that the smoke-test phase tests.
    static constexpr std::size_t kMaxSmokeTestsPerPass = 10;

private:
    void status(const std::string& status, const std::string& task = {}, const Json& detail = Json::object());
    // "busy" with the task and detail, the work, then "idle"; a failure passes on with no "idle".
    boost::asio::awaitable<void> as_busy(std::string task, Json detail, boost::asio::awaitable<void> work);
    boost::asio::awaitable<void> test_deployment(const DeploymentEntry& entry);

    SmokeTestAPI& api_;
    CycleOperations ops_;
    StopToken stop_;
};

// Replays one plan headless on the browser pool, keeping no evidence. By-value parameters: the job
// owns what it uses.
boost::asio::awaitable<ReplayResult> replay_on_pool(ReplayFunction replay, Plan plan);

}  // namespace smoke
