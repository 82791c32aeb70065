/*
 * Words the repair request for a failed plan step and checks the shape of the model's answer.
 * steps_to_repair picks the failures to ask about, repair_prompt builds the user text for one of
 * them, and read_repair_answer turns the reply into a StepRepair, relying on json_in_answer to
 * find the JSON in it. No state is kept between calls, and an answer that does not fit is thrown
 * as an Error whose text says why.
 */
#include "agent/step_repair.hpp"

#include <array>

#include "core/errors.hpp"

namespace smoke {

// The actions offered here must agree with kRepairActions and with the list in
// read_repair_answer's error text; otherwise the model is invited to use an action for which its
// answer is then refused.
const std::string_view PLAN_REPAIR_SYSTEM_PROMPT =
    R"(You repair one step of an automated browser test plan. The step failed when the plan was replayed against the web application. You are given the plan's name, the failed step as JSON, its error, and an outline of the page the browser was on when the step ran: one line per element, with its role, its accessible name and a CSS selector that finds it.

Return ONLY valid JSON — no markdown fences, no commentary: {"step": {...}} with the step that replaces the failed one, or {"step": null} when the plan is better without it.

A step is a JSON object with these fields:
- "action": one of "navigate", "click", "type", "select", "wait", "assert"
- "url": the address, for navigate
- "selector": a CSS selector from the outline, for click, type, select, wait and assert
- "value": the text to type, the value of the option to select, or for assert the text the element should contain
- "check": for assert, "text" to compare the element's text with "value", or "visible"
- "description": what the step does

Keep what the step was meant to test, and use only selectors shown in the outline.)";

namespace {

// Actions a repaired step may have: those the replay engine runs and that can fail.
constexpr std::array<std::string_view, 6> kRepairActions = {"navigate", "click", "type", "select", "wait", "assert"};

}  // namespace

std::optional<Json> json_in_answer(const std::string& answer) {
    try {
        return parse_json(answer);
    } catch (const JsonError&) {
    }
    std::size_t first = answer.find('{');
    std::size_t last = answer.rfind('}');
    // Besides missing braces, this turns down a last brace that comes before the first, where the
    // unsigned length below would wrap around. A bare {} inside other text is turned down too: its
    // last is first + 1, so the result is nullopt.
    if (first == std::string::npos || last == std::string::npos || last < first + 2) return std::nullopt;
    try {
        return parse_json(std::string_view(answer).substr(first, last - first + 1));
    } catch (const JsonError&) {
        return std::nullopt;
    }
}

std::string repair_prompt(const std::string& plan_name, int step_number, const PlanStep& step,
                          const std::string& error, const std::string& page_outline) {
    return "Plan: " + plan_name + "\nFailed step " + std::to_string(step_number) + ":\n" + to_line_text(step.to_json()) +
           "\nError: " + error + "\nPage when it failed:\n" + page_outline;
}

StepRepair read_repair_answer(const std::string& answer) {
    const std::optional<Json> parsed = json_in_answer(answer);
    if (!parsed) throw Error("the answer holds no JSON");
    if (!parsed->is_object()) throw Error(std::string("the answer is a JSON ") + parsed->type_name() + ", not an object");
    const Json* step = member(*parsed, "step");
    if (step == nullptr) throw Error("the answer has no \"step\"");
    StepRepair repair;
    if (step->is_null()) {
        repair.remove = true;
        return repair;
    }
    if (!step->is_object()) throw Error(std::string("its \"step\" is a ") + step->type_name() + ", not an object or null");
    const Json* action = member(*step, "action");
    bool known = false;
    if (action != nullptr && action->is_string())
        for (std::string_view a : kRepairActions) known = known || action->get_ref<const std::string&>() == a;
    if (!known)
        throw Error("its step's action " + (action == nullptr ? std::string("is missing") : to_plain_text(*action) + " is not one of navigate, click, type, select, wait, assert"));
    // Only the action has been checked by now; the step's other fields are taken over as the model
    // wrote them.
    repair.step = *step;
    return repair;
}

std::vector<int> steps_to_repair(const ReplayResult& run, const std::vector<PlanStep>& steps) {
    std::vector<int> out;
    if (!run.errors.empty() && run.errors.back().rfind("Driver error: ", 0) == 0) return out;
    for (const StepResult& r : run.step_results) {
        if (r.ok) continue;
        out.push_back(r.step);
        // Step numbers count from 1. A number of 0 wraps to a huge index and, like one past the
        // end, reads as an unknown action, which ends the list below.
        const std::size_t i = static_cast<std::size_t>(r.step - 1);
        const StepAction action = i < steps.size() ? steps[i].action : StepAction::unknown;
        // With failures at step 2 (an assertion), step 4 (a click) and step 5, the result is 2 and
        // 4: the loop goes on past the assertion and stops after the click.
        if (action != StepAction::assert_element && action != StepAction::wait) break;
    }
    return out;
}

}  // namespace smoke
