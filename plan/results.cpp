/*
 * Turns the outcome of a replay into JSON, log text and a corrected plan. The result's own JSON
 * and the body sent to the server share one conversion of the step results, while the heals kept
 * in those steps feed both the log line and healed_copy. The results and the plan passed in are
 * left unchanged.
 */
#include "plan/results.hpp"

#include <regex>

namespace smoke {
namespace {

// How a selector finds its element, as an alternative names it.
std::string selector_kind(const std::string& selector) {
    // The whole selector must be a single id: "#email" and "#a\.b" match, while "#form input"
    // contains a plain space and falls through to "css".
    static const std::regex id(R"(^#(?:[A-Za-z_-]|\\.)(?:[A-Za-z0-9_-]|\\.)*$)");
    if (std::regex_match(selector, id)) return "id";
    // This prefix also covers data-testid, and being tested first it wins when a selector has a
    // name attribute too.
    if (selector.find("[data-test") != std::string::npos) return "data-testid";
    if (selector.find("[name=") != std::string::npos) return "name";
    return "css";
}

Json step_results_json(const std::vector<StepResult>& results) {
    Json steps = Json::array();
    for (const auto& s : results) steps.push_back(s.to_json());
    return steps;
}

}  // namespace

Json StepResult::to_json() const {
    Json j = Json::object();
    j["step"] = step;
    j["action"] = action;
    j["description"] = description;
    j["ok"] = ok;
    // The optional members are tested for being set, not for their content, so an empty text is
    // still written and an unset one leaves no key.
    if (actual) j["actual"] = *actual;
    if (llm_answer) j["llm_answer"] = *llm_answer;
    if (error) j["error"] = *error;
    j["duration_ms"] = duration.count();
    if (healed) j["healed"] = Json{{"from", healed->from}, {"to", healed->to}, {"by", healed->by}};
    return j;
}

Json RunChange::to_json() const {
    Json j = Json::object();
    j["kind"] = kind;
    if (step) j["step"] = *step;
    j["detail"] = detail;
    return j;
}

void append_comparison(Json& result, const RunComparison& comparison) {
    Json changes = Json::array();
    for (const RunChange& c : comparison.changes) changes.push_back(c.to_json());
    result["changes"] = std::move(changes);
    result["baseline_runs"] = comparison.baseline_runs;
}

Json ReplayResult::to_json() const {
    Json j = Json::object();
    j["plan"] = plan;
    j["total_steps"] = total_steps;
    j["passed"] = passed;
    j["failed"] = failed;
    j["errors"] = errors;
    j["step_results"] = step_results_json(step_results);
    j["all_passed"] = all_passed;
    j["duration_ms"] = duration.count();
    if (attempts) {
        j["attempts"] = *attempts;
        j["flaky"] = flaky;
    }
    if (comparison) append_comparison(j, *comparison);
    return j;
}

std::string heals_listing(const ReplayResult& result) {
    std::string out;
    for (const auto& s : result.step_results) {
        if (!s.healed) continue;
        if (!out.empty()) out += "; ";
        out += "step " + std::to_string(s.step) + " '" + s.healed->from + "' -> '" + s.healed->to + "' (by " +
               s.healed->by + ")";
    }
    return out;
}

std::string heals_line(const std::string& plan_name, const ReplayResult& result) {
    std::string listing = heals_listing(result);
    // Each heal adds text to the listing, so an empty one means that nothing healed.
    if (listing.empty()) return listing;
    int count = 0;
    for (const auto& s : result.step_results) count += s.healed ? 1 : 0;
    return "Plan '" + plan_name + "' healed " + std::to_string(count) + " selector(s), for review: " + listing;
}

Plan healed_copy(const Plan& plan, const ReplayResult& result) {
    Plan copy = plan;
    for (const StepResult& r : result.step_results) {
        // Steps count from 1, so step 3 is index 2. Results numbered 0, below, or past the plan's
        // end are skipped, and testing for less than 1 first keeps a negative number from becoming
        // a huge index in the cast.
        if (!r.healed || r.step < 1 || static_cast<std::size_t>(r.step) > copy.steps.size()) continue;
        PlanStep& step = copy.steps[static_cast<std::size_t>(r.step) - 1];
        // Alternatives of a step inside a shadow root are searched in that root.
        const std::string& within = r.healed->within;
        // With within "stock-counter >>> ", the selector "stock-counter >>> #plus" becomes
        // "#plus"; one without that beginning stays whole.
        auto below = [&within](const std::string& selector) {
            return !within.empty() && selector.rfind(within, 0) == 0 ? selector.substr(within.size()) : selector;
        };
        const std::string from = below(r.healed->from);
        const std::string to = below(r.healed->to);
        Json kept = Json::array({Json{{"by", selector_kind(from)}, {"selector", from}}});
        // The old alternatives are read in full before the step is changed below. The entry equal
        // to the new selector is dropped, as it becomes the step's own: "#old" healed to "#buy"
        // turns the alternatives "#buy", ".cta" into "#old", ".cta". Entries without a text
        // selector are kept.
        if (const Json* old = step.alternatives.json(); old != nullptr && old->is_array()) {
            for (const Json& a : *old) {
                const Json* s = member(a, "selector");
                if (s != nullptr && s->is_string() && s->get<std::string>() == to) continue;
                kept.push_back(a);
            }
        }
        step.set("selector", r.healed->to);
        step.set("alternatives", std::move(kept));
    }
    return copy;
}

// Here "passed" is the verdict on the whole run and "passed_steps" the count, whereas in
// ReplayResult::to_json "passed" is the count.
Json run_submission(const ReplayResult& result) {
    Json j = Json::object();
    j["passed"] = result.all_passed;
    j["total_steps"] = result.total_steps;
    j["passed_steps"] = result.passed;
    j["failed_steps"] = result.failed;
    j["step_results"] = step_results_json(result.step_results);
    // No screenshot shape is agreed with the server, and a refused submission would lose the run.
    j["screenshots"] = Json::array();
    j["duration_ms"] = result.duration.count();
    j["errors"] = result.errors;
    if (result.attempts) {
        j["attempts"] = *result.attempts;
        j["flaky"] = result.flaky;
    }
    return j;
}

}  // namespace smoke
