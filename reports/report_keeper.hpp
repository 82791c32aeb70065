#pragma once
// The agent's kept reports: each run's report written into the reports folder by project, plan and
// time, then the folder held to its limits. Keeping a report never fails a run: what goes wrong
// (a full disk, a folder that cannot be written) comes back as a problem for a warning.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/log.hpp"
#include "reports/report_store.hpp"

namespace smoke {

class Plan;
class RunEvidence;
struct ReplayResult;
struct SmokeResult;
struct DeploymentSummary;

struct KeptReport {
    // Where the report is; empty when none was written.
    std::filesystem::path path;
    // Why none was written; empty when one was.
    std::string problem;
};

// " (report: PATH)" for a written report, else "": the end of a retry's WARNING line.
std::string report_note(const KeptReport& report);
// The INFO line "Report: PATH" of a written report, right after the run's verdict line; nothing when
// none was written.
void log_report_line(log::Logger& log, const KeptReport& report);

// Shared by every run of the agent; runs replayed at once may keep their reports at the same time.
class ReportKeeper {
public:
    // `program` names the maker in each report's footer, e.g. "smoke-test-agent 1.0.11".
    ReportKeeper(std::filesystem::path folder, std::string program, Retention limits = {});

    const std::filesystem::path& folder() const { return folder_; }

    KeptReport keep_replay(std::string_view project, std::string_view plan_name, const Plan& plan,
                           const ReplayResult& result, const RunEvidence& evidence);
    KeptReport keep_smoke_test(std::string_view project, const SmokeResult& result, const RunEvidence& evidence);
    KeptReport keep_deployment(const DeploymentSummary& summary);

    // The clock the reports are named by; a test may set it before the first report.
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };

private:
    using PlaceFn = std::function<std::filesystem::path(std::chrono::system_clock::time_point)>;
    using PageFn = std::function<std::string(const std::filesystem::path& path)>;
    KeptReport keep(const PlaceFn& place, const PageFn& page);

    std::filesystem::path folder_;
    std::string program_;
    Retention limits_;
    std::mutex mutex_;
};

}  // namespace smoke
