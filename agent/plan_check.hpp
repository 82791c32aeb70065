#pragma once
// Checking a generated plan before anyone sees it: it is replayed against the demo site, a failed step
// goes to the LLM once for repair, and the plan passes only when it has replayed twice in a row with
// every step passing. What passed is what is uploaded, each step with an element carrying its
// alternatives and fingerprint from the passing run, as recorded steps do.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "agent/app_explorer.hpp"
#include "core/json.hpp"
#include "core/stop.hpp"
#include "plan/plan_step.hpp"
#include "services/browser/browser.hpp"
#include "services/llm/llm_access.hpp"
#include "settings/settings.hpp"
#include "settings/step_pause.hpp"

namespace smoke {

// How generated plans are looked at and checked (SMOKE_PLAN_CHECK); off: plan generation as before.
struct PlanCheckOptions {
    bool enabled = false;
    // Where the looking and the replays open their browsers; empty: a local one.
    BrowserFactory browser;
    // Replays wait for the page after each step, so a check costs no more than the page needs.
    StepPause step_pause{true};
    SecretSource secrets;
    ExploreLimits explore;
    // Rounds of repairs after failed replays (a round asks for the failed steps, or takes the replay's
    // heals); a plan that still fails then is not uploaded.
    int repair_rounds = 2;
    // The whole check of one plan, its replays and repair requests; the browser is ended when it is up.
    std::chrono::milliseconds check_limit{std::chrono::minutes(5)};
};

struct PlanCheckResult {
    bool passed = false;
    // As they passed, with the alternatives and fingerprints of the last run (when passed).
    std::vector<PlanStep> steps;
    int repaired = 0;  // steps that stand in the plan as a repair gave them
    int removed = 0;
    // Why it did not pass: "step {n}: {error}" for a step of the last replay, else what ended the check.
    std::string failure;
};

// What the check's lines name: "Smoke Test", the project's id as text.
struct CheckSubject {
    std::string label;
    std::string project;
};

// Checks one plan whose steps are in the replay engine's terms. Replays run on the browser pool and
// repair requests on the LLM lane; the caller's loop goes on meanwhile. A stop of `stop` throws
// StoppedError; every other failure ends in a result that did not pass.
boost::asio::awaitable<PlanCheckResult> check_plan(CheckSubject subject, Json plan_name, std::vector<PlanStep> steps,
                                                   std::string demo_url, PlanCheckOptions options, LlmAccess llm,
                                                   StopToken stop);

}  // namespace smoke
