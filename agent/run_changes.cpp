/*
 * Compares a finished run with the stored good runs of the same kind and name, then stores it.
 * compare_replay and compare_smoke build the record, attach the comparison to the result and, in
 * fail mode, make changes count as a failure. Later tell_changes turns that stored comparison into
 * warnings and perhaps a post.
 */
#include "agent/run_changes.hpp"

#include "agent/agent_log.hpp"
#include "replayer/smoke_test_web.hpp"
#include "reports/report_store.hpp"

namespace smoke {
namespace {

// The history, its comparison and the run kept by the agent's rule.
RunComparison compare_and_keep(const std::filesystem::path& folder, const std::string& subject, const RunRecord& record) {
    // Order matters: the good runs are read before this run is kept, so a run is never compared
    // with itself.
    RunHistory history(folder, std::string(agent_log().name()));
    RunComparison comparison = compare_with_good_runs(record, history.good_runs(record.kind, record.name));
    if (!comparison.times_not_compared.empty())
        agent_log().info("Times and Web Vitals of " + subject + " not compared: " + comparison.times_not_compared);
    // Only the keeping is guarded. If it fails, the comparison is still returned, with `accepted`
    // left as it was; an error while reading the good runs passes on to the caller.
    try {
        comparison.accepted = history.keep_run(record, comparison);
    } catch (const std::exception& e) {
        agent_log().warning("No history kept for " + subject + ": " + e.what());
    }
    return comparison;
}

std::vector<std::string> change_errors(const RunComparison& comparison) {
    std::vector<std::string> out;
    for (const RunChange& c : comparison.changes)
        out.push_back("Changed since the last good runs: " + c.kind + ": " + c.detail);
    return out;
}

}  // namespace

// The project and plan names each go through report_name_part before they become a folder, giving
// REPORTS/PROJECT/plans/PLAN/history.
std::filesystem::path plan_history_folder(const std::filesystem::path& reports, std::string_view project,
                                          std::string_view plan) {
    return reports / report_name_part(project) / "plans" / report_name_part(plan) / "history";
}

// Sits beside "plans", so a plan's history and the smoke test's never share a folder.
std::filesystem::path smoke_history_folder(const std::filesystem::path& reports, std::string_view project) {
    return reports / report_name_part(project) / "smoke" / "history";
}

void compare_replay(const std::filesystem::path& folder, const std::string& plan_name, ReplayResult& result,
                    PagesSeen seen, ChangesMode mode) {
    if (mode == ChangesMode::off) return;
    // Taken before the verdict is touched below, so the history holds the replay's own outcome and
    // not a failure caused by the comparison.
    const RunRecord record = plan_run_record(plan_name, result, std::move(seen));
    result.comparison = compare_and_keep(folder, "plan '" + plan_name + "'", record);
    if (mode != ChangesMode::fail || result.comparison->changes.empty()) return;
    // The retry loop reads this flag, so in fail mode a changed plan is replayed again while
    // retries are left.
    result.all_passed = false;
    for (std::string& line : change_errors(*result.comparison)) result.errors.push_back(std::move(line));
}

void compare_smoke(const std::filesystem::path& folder, const std::string& subject, SmokeResult& result, PagesSeen seen,
                   ChangesMode mode) {
    if (mode == ChangesMode::off) return;
    // As in compare_replay, recorded before fail mode alters the result; the generic test has no
    // retries.
    const RunRecord record = smoke_run_record(result, std::move(seen));
    result.comparison = compare_and_keep(folder, subject, record);
    if (mode != ChangesMode::fail || result.comparison->changes.empty()) return;
    result.passed = false;
    for (std::string& line : change_errors(*result.comparison)) result.errors.push_back(std::move(line));
}

// An empty string means nothing to tell, whether no comparison was made or it found no changes.
std::string changes_line(const std::string& subject, const std::optional<RunComparison>& comparison) {
    if (!comparison || comparison->changes.empty()) return "";
    return subject + " changed since the last good runs: " + changes_listing(comparison->changes);
}

boost::asio::awaitable<void> tell_changes(const std::string& subject, const std::optional<RunComparison>& comparison,
                                          ChangesMode mode, const std::function<boost::asio::awaitable<void>(std::string)>& post) {
    const std::string line = changes_line(subject, comparison);
    // Also guards the loop below: a line that is not empty proves that `comparison` holds a value.
    if (line.empty()) co_return;
    agent_log().warning(line);
    for (const RunChange& c : comparison->accepted)
        agent_log().warning(subject + ": " + c.kind + ": " + c.detail + " is now part of the baseline");
    // Other modes stop at the warnings, and so does a caller that passes an empty `post`, as for
    // local plans.
    if ((mode == ChangesMode::post || mode == ChangesMode::fail) && post) co_await post(line);
}

}  // namespace smoke
