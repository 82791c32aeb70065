#pragma once
// The summary page of one deployment's test: each plan replayed against the test URL, its verdict
// and a link to its own report, in the look of the run reports and as self-contained as they are.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "reports/run_report.hpp"

namespace smoke {

struct DeploymentPlanOutcome {
    std::string name;
    enum class Verdict { passed, failed, error } verdict = Verdict::error;
    int passed_steps = 0;
    int total_steps = 0;
    // Why the plan has no result (the replay failed with an error).
    std::string error;
    // The plan's report; empty when none was kept.
    std::filesystem::path report;
    // What the run showed that its good runs did not; unset when it was not compared.
    std::optional<std::vector<RunChange>> changes;
};

struct DeploymentSummary {
    std::string project;
    std::string test_url;
    std::vector<DeploymentPlanOutcome> plans;
};

// Passed only when every plan passed (a deployment without plans passes).
bool all_passed(const DeploymentSummary& summary);

// The page that goes to `page` (with a column of each plan's changes since its last good runs when any
// plan was compared): its links to the plans' reports are relative to its own folder, so
// the reports folder can be moved or archived whole.
std::string deployment_report_html(const DeploymentSummary& summary, const std::filesystem::path& page,
                                   const ReportMaker& maker);

}  // namespace smoke
