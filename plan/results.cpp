#include "plan/results.hpp"

namespace smoke {
namespace {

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
    if (actual) j["actual"] = *actual;
    if (llm_answer) j["llm_answer"] = *llm_answer;
    if (error) j["error"] = *error;
    j["duration_ms"] = duration.count();
    return j;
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
    return j;
}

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
    return j;
}

}  // namespace smoke
