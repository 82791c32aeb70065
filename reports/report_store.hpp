#pragma once
// The agent's kept reports: one folder of reports for each plan of each project, and one of
// deployment summaries for each project, under the reports folder beside the plans folder:
//   reports/{project}/plans/{plan}/{time}.html
//   reports/{project}/deployments/{time}.html
//   reports/{project}/smoke/{time}.html       (the generic smoke test of its demo URL)
// Names come from the projects server, so they are reduced to safe file names; times are UTC and
// sort as text in time order.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace smoke {

inline constexpr std::size_t REPORTS_PER_PLAN = 20;
inline constexpr std::uintmax_t REPORTS_TOTAL_BYTES = 200ull * 1024 * 1024;

// A name as one safe path part: letters, digits, ".", "-" and "_" kept, anything else "_", at most 60
// characters, never "", "." or ".."; when anything was changed, a short hash of the original follows,
// so two names that reduce alike stay apart.
std::string report_name_part(std::string_view name);

// "2026-12-16T19-40-00.123Z.html".
std::string report_file_name(std::chrono::system_clock::time_point at);

// Where the report of a run of `plan` of `project` made at `at` goes; its folder is made.
std::filesystem::path plan_report_path(const std::filesystem::path& reports, std::string_view project,
                                       std::string_view plan, std::chrono::system_clock::time_point at);
// Where a deployment's summary page goes; its folder is made.
std::filesystem::path deployment_report_path(const std::filesystem::path& reports, std::string_view project,
                                             std::chrono::system_clock::time_point at);

// Where the report of a project's generic smoke test made at `at` goes; its folder is made.
std::filesystem::path smoke_report_path(const std::filesystem::path& reports, std::string_view project,
                                        std::chrono::system_clock::time_point at);

struct Retention {
    std::size_t per_folder = REPORTS_PER_PLAN;
    std::uintmax_t total_bytes = REPORTS_TOTAL_BYTES;
};

// Keeps the newest `per_folder` reports of each folder of reports, then removes the oldest reports of
// all until they take at most `total_bytes`. Returns how many were removed. Files it cannot remove
// or read are left as they are; files that are not reports (no ".html" ending) are never touched.
std::size_t keep_newest_reports(const std::filesystem::path& reports, const Retention& limits = {});

}  // namespace smoke
