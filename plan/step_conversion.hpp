#pragma once
// Steps written by the LLM, made replayable. The LLM is asked for one step vocabulary (a navigate
// address in "value", waits in milliseconds, expected texts in "value"); the replay engine reads
// another ("url", a "selector" for every wait, "check" for assertions). Conversion only adds the
// engine's keys beside the LLM's: every key the LLM wrote keeps its value, and no step is dropped,
// added or reordered.
#include <string_view>
#include <vector>

#include "plan/plan_step.hpp"

namespace smoke {

// The element a step without a selector is about: the page itself, present once it has loaded.
inline constexpr std::string_view PAGE_SELECTOR = "body";

// One step; `next` is the step after it in the plan (nullptr for the last). Keys added, only where
// absent:
//   "navigate" with an address in "value"          -> "url": the address
//   "wait" without "selector" (a pause of "value"
//   milliseconds, meant to let the page get ready)  -> "selector": the selector of the next step
//                                                      when it acts on an element, else "body"
//   "assert" without "selector" (about the page)    -> "selector": "body"
//   "assert" whose "value" is an expected text      -> "check": "text"
// Anything else ("click", "type", "screenshot", unknown actions, non-objects) stays as written.
PlanStep convert_generated_step(const PlanStep& step, const PlanStep* next = nullptr);

// Every step, in order; the result has the same length.
std::vector<PlanStep> convert_generated_steps(const std::vector<PlanStep>& steps);

}  // namespace smoke
