#pragma once
// The outcome of replaying a plan and of each of its steps.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "plan/plan.hpp"

namespace smoke {

// A step whose selector found nothing and whose element was found another way.
struct StepHeal {
    std::string from;  // the step's own selector
    std::string to;    // a CSS selector that finds the element now
    std::string by;    // how: id, data-testid, name, role, text, css or description
    // Inside a shadow root: the hosts' part that both selectors begin with, up to and with its last
    // " >>> " ("stock-counter >>> "); alternatives are written below it. Not reported.
    std::string within;
};

struct StepResult {
    int step = 0;
    Json action = "";       // the step's own value, kept as it came (text, or null)
    Json description = "";
    bool ok = false;
    std::optional<std::string> actual;      // "assert" with check "text", once the element was found
    std::optional<std::string> llm_answer;  // "screenshot_llm" when the answer was typed
    std::optional<std::string> error;       // the step failed with an error
    // Wall time from the step's start to the end of its action, the pause after it left out.
    std::chrono::milliseconds duration{0};
    std::optional<StepHeal> healed;         // the element was found by healing

    // Members in their fixed order, `duration_ms` after them, then `healed` when the step healed.
    Json to_json() const;
};

// What a run showed that none of the good runs before it did (reports/run_history.hpp).
struct RunChange {
    std::string kind;         // console_error, failed_request, slower, web_vital, visual, accessibility
    std::optional<int> step;  // where tied to one step
    std::string detail;       // what this run saw, in its own words
    // The same change in another run has the same key ("slower step 4", a normalised message); not
    // reported.
    std::string key;

    Json to_json() const;
};

// The changes member of a result compared with its history: the changes, then how many good runs
// they were compared with. Appended only when history is kept.
struct RunComparison {
    std::vector<RunChange> changes;
    int baseline_runs = 0;
    // Changes seen often enough in a row that they now belong to the good runs; not reported.
    std::vector<RunChange> accepted;
    // Why times and Web Vitals were not judged ("" when they were); not reported.
    std::string times_not_compared;
    // The pictures of each visual change, for the HTML report; not reported.
    struct Pictures {
        std::string key;                                    // the change's
        std::string good_png, png, difference_png;  // the newest good run's, this run's, the differing pixels
    };
    std::vector<Pictures> pictures;
};
void append_comparison(Json& result, const RunComparison& comparison);

struct ReplayResult {
    Json plan = "unknown";
    int total_steps = 0;
    int passed = 0;
    int failed = 0;
    std::vector<std::string> errors;
    std::vector<StepResult> step_results;
    bool all_passed = false;
    // Wall time of the run, from the browser's start to its end.
    std::chrono::milliseconds duration{0};
    // Set when failed plans are replayed again: how many replays the plan had, this the last; and
    // whether a later one passed after a failure.
    std::optional<int> attempts;
    bool flaky = false;
    // Set when the run was compared with the good runs of its history.
    std::optional<RunComparison> comparison;

    // Members in their fixed order, `duration_ms` after `all_passed`; `attempts` and `flaky` only
    // when attempts is set; `changes` and `baseline_runs` last, only when compared.
    Json to_json() const;
};

// The run's heals, "step 4 '#old' -> '#new' (by role); ...", or "" when there were none.
std::string heals_listing(const ReplayResult& result);
// The one project log line of a run with heals, "Plan '{plan}' healed {n} selector(s), for review:
// {listing}", or "" when there were none.
std::string heals_line(const std::string& plan_name, const ReplayResult& result);

// A copy of the replayed plan for a person to review: each healed step's selector is the one that
// found the element, and the old one is kept first among its alternatives (inside a shadow root, its
// part below the hosts, as alternatives are written there). Nothing else changes.
Plan healed_copy(const Plan& plan, const ReplayResult& result);

// The body that reports one replay to the projects server; `attempts` and `flaky` after the other
// members, only when attempts is set.
Json run_submission(const ReplayResult& result);

}  // namespace smoke
