#pragma once
// The outcome of replaying a plan and of each of its steps.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace smoke {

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

    // Members in their fixed order, `duration_ms` last.
    Json to_json() const;
};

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

    // Members in their fixed order, `duration_ms` after `all_passed`.
    Json to_json() const;
};

// The body that reports one replay to the projects server.
Json run_submission(const ReplayResult& result);

}  // namespace smoke
