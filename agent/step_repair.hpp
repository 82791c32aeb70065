#pragma once
// One failed step of a generated plan, put to the LLM for repair: what it is told, and what is taken
// from its answer. Pure functions; plan checking makes the request.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "plan/plan_step.hpp"
#include "plan/results.hpp"

namespace smoke {

// The JSON in a model's answer: the whole text, else the stretch from its first "{" to its last "}" (a
// model may wrap the object in a code fence or a sentence despite being told not to); nullopt when
// neither parses.
std::optional<Json> json_in_answer(const std::string& answer);

extern const std::string_view PLAN_REPAIR_SYSTEM_PROMPT;
inline constexpr int PLAN_REPAIR_MAX_TOKENS = 1024;

// The user text of a repair request: the plan's name, the failing step as JSON on a line of its own, its
// error, and the outline of the page the browser was on when it failed.
std::string repair_prompt(const std::string& plan_name, int step_number, const PlanStep& step,
                          const std::string& error, const std::string& page_outline);

// What the answer asks for: a step in place of the failed one, or its removal.
struct StepRepair {
    bool remove = false;
    Json step;  // an object with a known action, when not removed
};
// Reads {"step": {...}} or {"step": null}, also inside a code fence or a sentence. Throws Error saying
// what is wrong with any other answer.
StepRepair read_repair_answer(const std::string& answer);

// The steps of a failed run that get a repair request, by 1-based position: the failed ones in order, up
// to and including the first one that acts on the page (anything but an assertion or a wait), since what
// fails after it may fail only because of it. None when the run ended in a driver error.
std::vector<int> steps_to_repair(const ReplayResult& run, const std::vector<PlanStep>& steps);

}  // namespace smoke
