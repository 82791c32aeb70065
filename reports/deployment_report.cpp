/*
 * Builds the HTML page that sums up a deployment test: a header with the overall verdict and the
 * count, then a table with one row per plan. The page is put together as one string and returned;
 * nothing is written to disk here. Names, details and errors are escaped as they are added, and
 * report links are made relative to the page's folder, so page and reports can be moved together.
 */
#include "reports/deployment_report.hpp"

#include <cstdio>

namespace smoke {
namespace {

// A relative path as an address: the kept reports' names are safe already, anything else is
// percent-encoded all the same.
std::string link_to(const std::filesystem::path& relative) {
    std::string out;
    // Unsigned, so that bytes above 127 print as two hex digits: "é" in UTF-8 becomes %C3%A9. A
    // negative char would be widened and print as FFFFFFC3.
    for (unsigned char c : relative.generic_string()) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == '_' || c == '~' || c == '/';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            // Room for exactly the percent sign, two digits and the closing NUL.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string verdict_cell(const DeploymentPlanOutcome& plan) {
    switch (plan.verdict) {
        case DeploymentPlanOutcome::Verdict::passed: return "<span class=\"ok\">PASSED</span>";
        case DeploymentPlanOutcome::Verdict::failed: return "<span class=\"notok\">FAILED</span>";
        case DeploymentPlanOutcome::Verdict::error: break;
    }
    // Reached by error and by a value the switch does not name, so neither can show as a pass.
    return "<span class=\"notok\">ERROR</span>";
}

}  // namespace

// True for a summary without plans; the page then says so in a paragraph of its own in place of
// the table.
bool all_passed(const DeploymentSummary& summary) {
    for (const auto& plan : summary.plans)
        if (plan.verdict != DeploymentPlanOutcome::Verdict::passed) return false;
    return true;
}

std::string deployment_report_html(const DeploymentSummary& summary, const std::filesystem::path& page,
                                   const ReportMaker& maker) {
    const bool passed = all_passed(summary);
    std::size_t plans_passed = 0;
    for (const auto& plan : summary.plans) plans_passed += plan.verdict == DeploymentPlanOutcome::Verdict::passed;

    std::string out = report_page_start("Deployment test: project " + summary.project);
    out += "<header><h1 id=\"deployment\">Deployment test of project " + html_escape(summary.project) +
           "</h1>\n<p>Test URL: <code id=\"test-url\">" + html_escape(summary.test_url) + "</code></p>\n";
    out += passed ? "<p class=\"verdict pass\" id=\"verdict\">ALL PASSED</p>\n"
                  : "<p class=\"verdict fail\" id=\"verdict\">SOME FAILED</p>\n";
    out += "<p class=\"summary\" id=\"counts\">" + std::to_string(plans_passed) + " of " +
           std::to_string(summary.plans.size()) + " plans passed</p></header><main>\n";
    if (summary.plans.empty()) {
        out += "<p id=\"no-plans\">No approved plan to replay.</p>\n";
        out += report_page_end(maker);
        return out;
    }
    bool compared = false;
    // One compared plan is enough to add the column for all. The rows must test the same flag, or
    // their cells would no longer line up with the head.
    for (const auto& plan : summary.plans) compared = compared || plan.changes.has_value();
    out += "<table id=\"plans\"><thead><tr><th>Plan</th><th>Verdict</th><th>Steps passed</th>";
    if (compared) out += "<th>Changed since the last good runs</th>";
    out += "<th>Report</th></tr></thead><tbody>\n";
    const std::filesystem::path folder = page.parent_path();
    for (const auto& plan : summary.plans) {
        const bool ok = plan.verdict == DeploymentPlanOutcome::Verdict::passed;
        out += "<tr class=\"plan " + std::string(ok ? "pass" : "fail") + "\"><td>" + html_escape(plan.name) +
               "</td><td class=\"nw\">" + verdict_cell(plan) + "</td><td class=\"nw\">";
        // A plan that ended in an error gets an empty cell instead of a step count.
        if (plan.verdict != DeploymentPlanOutcome::Verdict::error)
            out += std::to_string(plan.passed_steps) + "/" + std::to_string(plan.total_steps);
        out += "</td><td>";
        if (compared) {
            // Three cases: no comparison leaves the cell empty, a comparison without differences
            // says "none", and the rest are listed.
            if (plan.changes && plan.changes->empty()) out += "none";
            if (plan.changes && !plan.changes->empty()) {
                out += "<ul class=\"changes\">";
                for (const RunChange& c : *plan.changes)
                    out += "<li><code>" + html_escape(c.kind) + "</code> " + html_escape(c.detail) + "</li>";
                out += "</ul>";
            }
            out += "</td><td>";
        }
        if (!plan.error.empty()) out += "<div class=\"error\">" + html_escape(plan.error) + "</div>";
        // Works on the text of the paths alone: /out/kept/a.html seen from /out gives kept/a.html.
        // The result is empty when no relative path can be formed, for example between an absolute
        // and a relative one.
        const std::filesystem::path relative =
            plan.report.empty() ? std::filesystem::path() : plan.report.lexically_relative(folder);
        if (!relative.empty()) {
            // Encoded twice for two readers: percent signs for the address, then HTML escaping for
            // the attribute. The visible name needs only the second.
            out += "<a href=\"" + html_escape(link_to(relative)) + "\">" + html_escape(relative.filename().string()) +
                   "</a>";
        } else if (plan.error.empty()) {
            // Said only when the cell holds no error text, which already accounts for the missing
            // report.
            out += "none kept";
        }
        out += "</td></tr>\n";
    }
    out += "</tbody></table>\n";
    out += report_page_end(maker);
    return out;
}

}  // namespace smoke
