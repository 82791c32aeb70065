#pragma once
// The report of one run for people: a single HTML file that opens offline. Its style is inline, its
// pictures are data: URLs, it runs no script and its own policy forbids every request, so a report
// can be mailed, archived and opened anywhere. Every text from the run is escaped: page texts and
// plan values are hostile input.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "plan/plan.hpp"
#include "plan/results.hpp"
#include "reports/run_evidence.hpp"
#include "replayer/smoke_test_web.hpp"

namespace smoke {

// When and by what a report was made, for its footer.
struct ReportMaker {
    std::string program;  // e.g. "smoke-run 1.0.11"
    std::chrono::system_clock::time_point made_at = std::chrono::system_clock::now();
};

// Text made safe for HTML content and attribute values.
std::string html_escape(std::string_view text);

// A replay: the plan's name, the verdict with its counts and wall time, a row for each step (its
// selector or address taken from the plan, a heal when the step's result records one) with the
// pictures of that step beside it, the run's errors and the console errors.
std::string plan_report_html(const Plan& plan, const ReplayResult& result, const RunEvidence& evidence,
                             const ReportMaker& maker);

// The generic smoke test of one address: the verdict, its checks, status, load time and errors.
std::string smoke_report_html(const SmokeResult& result, const RunEvidence& evidence, const ReportMaker& maker);

// The start of a page in the reports' look (head, policy, style, up to the opened body) and its end
// (closing the main part, with the footer), for the other pages of the kept reports.
std::string report_page_start(const std::string& title);
std::string report_page_end(const ReportMaker& maker);

// Writes the report whole: to a file beside it, then renamed over `path`. Throws Error on failure.
void write_report(const std::filesystem::path& path, const std::string& html);

}  // namespace smoke
