#pragma once
// The smoke test of one project: its approved server plans, else a plan file named after it, else the
// generic smoke test of its demo URL. Only server-plan runs are reported to the projects server.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/stop.hpp"
#include "services/browser/browser.hpp"
#include "plan/plans.hpp"
#include "plan/results.hpp"
#include "agent/work_cycle.hpp"

namespace smoke {

class SmokeTestAPI;

// The plan file a project's name leads to: lower-cased by the Unicode rules, every space (U+0020)
// turned into "-", nothing else changed. The name may still hold "/"; such a name matches no file.
std::string local_plan_name(std::string_view project_name);

// Tests one project of the smoke-test phase. Replays run through `replay` and the generic smoke test
// through smoke_test_web, each on the browser pool, one at a time. Every outcome is logged; failures
// (an unreadable or invalid plan file, a project or plan record that is no object, what the replay or
// the smoke test passes on) reach the caller.
// A stop ends the generic smoke test at once (replays stop through `replay`). `browser` opens the
// generic smoke test's browser (empty: a local one). `policy` says how many approved plans run at
// once, how often a failed plan is replayed again, and whether the next session starts early.
boost::asio::awaitable<void> run_replay_for_project(const ProjectRecord& project, SmokeTestAPI& api, ReplayFunction replay,
                                                    std::filesystem::path plans = plans_dir(), StopToken stop = {},
                                                    BrowserFactory browser = {}, ReplayPolicy policy = {});

}  // namespace smoke
