#pragma once
// Replaying the approved plans of one project, in either phase: one after another, or several at
// once (SMOKE_PARALLEL); a plan that failed replayed again in a fresh session (SMOKE_RETRIES); the
// next plan's session started while a plan runs (SMOKE_EARLY_SESSION). Run results are submitted
// as each plan ends. One plan at a time, each plan's lines come in their place around its replay;
// several at once, every plan's lines come in plan order once all have ended.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/work_cycle.hpp"
#include "core/stop.hpp"
#include "plan/plan.hpp"
#include "plan/results.hpp"
#include "reports/report_keeper.hpp"

namespace smoke {

// One plan of a series. Without `plan`, it could not be made ready (`problem` says why) and is not
// replayed.
struct SeriesPlan {
    std::string name;
    std::optional<Plan> plan;
    std::exception_ptr problem;
    // Keeps the report of one replay of the plan, on the browser pool right after it; empty: the
    // replays keep no evidence and no report.
    std::function<KeptReport(const Plan& plan, const ReplayResult& result, const RunEvidence& evidence)> keep_report;
    // Compares each replay with the plan's good runs before its report is kept; empty: no history.
    std::function<void(ReplayResult& result, const RunEvidence& evidence)> compare;
};

// Has each replay of the plan keep its report under the project's id and the plan's name, when the
// policy keeps reports; and its history beside them, unless SMOKE_CHANGES is off.
void keep_reports_of(SeriesPlan& entry, const ReplayPolicy& policy, const std::string& project);

// What became of one plan.
struct PlanRun {
    // The last replay's result; with retries on, its `attempts` and `flaky` are set.
    std::optional<ReplayResult> result;
    // The replay failed with an error (or the plan could not be made ready): no result.
    std::exception_ptr failure;
    // The `errors` of every replay that did not pass, in order.
    std::vector<std::vector<std::string>> failed_attempts;
    // Replays allowed in all: 1 + retries.
    int most_attempts = 1;
    // The report of each replay, in order, when the plan keeps reports: the last is the result's, the
    // ones before it belong to `failed_attempts`.
    std::vector<KeptReport> reports;
    // What is done with the last replay's changes (ReplayResult::comparison).
    ChangesMode changes = ChangesMode::off;
};

// How one place tells of a plan whose replay ended with a result.
struct FinishedPlan {
    std::string name;
    // The INFO line with the verdict; the report's own line "Report: PATH" follows it.
    std::string verdict_line;
    // Submits the run, right after the verdict; empty: the run is not submitted here.
    std::function<boost::asio::awaitable<void>()> submit;
    // Posts a project log line; empty: the plan's heals are logged at WARNING instead (a flaky
    // plan's WARNING is logged either way).
    std::function<boost::asio::awaitable<void>(std::string line)> post;
    // The project log line right after the submission; empty: none.
    std::string after;
};

// The lines of a finished plan, in this order: the WARNINGs of failed attempts and of reports that
// could not be written, the verdict, its report, the submission, the project log line after it, the
// changes since the last good runs (WARNINGs, and with post or fail a project log line), the flaky
// plan's line and the heals.
boost::asio::awaitable<void> tell_finished_plan(const PlanRun& run, FinishedPlan plan);

struct SeriesCalls {
    // The lines before plan i's replay.
    std::function<boost::asio::awaitable<void>(std::size_t i)> announce;
    // Plan i's outcome lines; and its submission in its place among them when `submit` is true.
    std::function<boost::asio::awaitable<void>(std::size_t i, const PlanRun& run, bool submit)> report;
    // Plan i's submission alone, as soon as it has ended (several at once).
    std::function<boost::asio::awaitable<void>(std::size_t i, const PlanRun& run)> submit;
};

// Replays the series and makes the calls above. A failure of a replay (an error, not a failed
// step) is reported through `report` with `failure` set, unless `failure_ends_series`: then no later
// plan starts and the first such failure passes on once the plans in flight have ended and the lines
// of those that ended have come. A stop passes on as StoppedError, with no further line.
boost::asio::awaitable<void> replay_series(std::vector<SeriesPlan> plans, ReplayFunction replay, ReplayPolicy policy,
                                           SeriesCalls calls, StopToken stop, bool failure_ends_series);

// The lines of retries, on the agent's logger: a WARNING for each replay of the plan that failed,
// naming its failed steps and its report (only when retries are on and one failed).
void log_failed_attempts(const std::string& plan_name, const PlanRun& run);
// When a later replay passed after a failure: the WARNING line naming the plan, and the text of the
// project log line that names it; nullopt when the plan is not flaky.
std::optional<std::string> report_flaky(const std::string& plan_name, const PlanRun& run);

}  // namespace smoke
