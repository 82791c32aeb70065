#include "reports/report_keeper.hpp"

#include "reports/deployment_report.hpp"
#include "reports/run_report.hpp"

namespace smoke {

std::string report_note(const KeptReport& report) {
    return report.path.empty() ? std::string() : " (report: " + report.path.string() + ")";
}

void log_report_line(log::Logger& log, const KeptReport& report) {
    if (!report.path.empty()) log.info("Report: " + report.path.string());
}

ReportKeeper::ReportKeeper(std::filesystem::path folder, std::string program, Retention limits)
    : folder_(std::move(folder)), program_(std::move(program)), limits_(limits) {}

KeptReport ReportKeeper::keep(const PlaceFn& place, const PageFn& page) {
    KeptReport kept;
    // One writer at a time: two runs of a plan never take the same name, and the limits are applied
    // to a folder that no other writer is changing.
    std::lock_guard lock(mutex_);
    try {
        auto at = now();
        std::filesystem::path path = place(at);
        // Names are times to the millisecond; a second report within the same one takes the next.
        for (int i = 0; i < 1000 && std::filesystem::exists(path); ++i) {
            at += std::chrono::milliseconds(1);
            path = place(at);
        }
        write_report(path, page(path));
        kept.path = path;
    } catch (const std::exception& e) {
        kept.problem = e.what();
        return kept;
    }
    try {
        keep_newest_reports(folder_, limits_);
    } catch (const std::exception&) {
        // The report is written; an old one left over is tried again after the next run.
    }
    return kept;
}

KeptReport ReportKeeper::keep_replay(std::string_view project, std::string_view plan_name, const Plan& plan,
                                     const ReplayResult& result, const RunEvidence& evidence) {
    return keep([&](auto at) { return plan_report_path(folder_, project, plan_name, at); },
                [&](const std::filesystem::path&) {
                    return plan_report_html(plan, result, evidence, ReportMaker{program_, now()});
                });
}

KeptReport ReportKeeper::keep_smoke_test(std::string_view project, const SmokeResult& result,
                                         const RunEvidence& evidence) {
    return keep([&](auto at) { return smoke_report_path(folder_, project, at); },
                [&](const std::filesystem::path&) {
                    return smoke_report_html(result, evidence, ReportMaker{program_, now()});
                });
}

KeptReport ReportKeeper::keep_deployment(const DeploymentSummary& summary) {
    return keep([&](auto at) { return deployment_report_path(folder_, summary.project, at); },
                [&](const std::filesystem::path& path) {
                    return deployment_report_html(summary, path, ReportMaker{program_, now()});
                });
}

}  // namespace smoke
