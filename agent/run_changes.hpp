#pragma once
// What the agent does with a run's changes since the last good runs (SMOKE_CHANGES): the comparison
// with the history beside the run's reports, right after the run on the browser pool, and the lines
// that tell of it.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "plan/results.hpp"
#include "reports/run_history.hpp"
#include "settings/settings.hpp"

namespace smoke {

struct SmokeResult;

// reports/{project}/plans/{plan}/history and reports/{project}/smoke/history.
std::filesystem::path plan_history_folder(const std::filesystem::path& reports, std::string_view project,
                                          std::string_view plan);
std::filesystem::path smoke_history_folder(const std::filesystem::path& reports, std::string_view project);

// Compares the run with the good runs in `folder` and keeps it there by the agent's rule; with `fail`
// and changes, the run no longer passes and each change is a line of its errors. A history that
// cannot be written is a WARNING naming `subject`; the run goes on as it is.
void compare_replay(const std::filesystem::path& folder, const std::string& plan_name, ReplayResult& result,
                    PagesSeen seen, ChangesMode mode);
void compare_smoke(const std::filesystem::path& folder, const std::string& subject, SmokeResult& result, PagesSeen seen,
                   ChangesMode mode);

// "Plan 'Checkout' changed since the last good runs: console_error: ...; slower: ...", or "" when
// there are none.
std::string changes_line(const std::string& subject, const std::optional<RunComparison>& comparison);

// The WARNINGs of a run's changes and of changes taken into its baseline; with post (or fail), also
// the project log line through `post`, when there is one.
boost::asio::awaitable<void> tell_changes(const std::string& subject, const std::optional<RunComparison>& comparison,
                                          ChangesMode mode, const std::function<boost::asio::awaitable<void>(std::string)>& post);

}  // namespace smoke
