#pragma once
// A test plan, the same record from a plan file, from the projects server, from the LLM or from a
// training save: read once where it enters, written back as it came (members we do not read kept in
// their place).
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "plan/members.hpp"
#include "plan/plan_step.hpp"

namespace smoke {

// Every element of a list becomes a step; a value that is not a list gives none.
std::vector<PlanStep> steps_from_json(const Json& list);
Json steps_to_json(const std::vector<PlanStep>& steps);

class Plan {
public:
    // Throws Error when the value is not a JSON object. Steps that are not a list are kept as they
    // came and refused only by a replay (require_steps).
    static Plan from_json(const Json& value);
    Json to_json() const;

    Member name;        // a run of a plan without one is named "unknown"
    std::vector<PlanStep> steps;
    Member base_url;    // relative "navigate" addresses resolve against it
    Member project_id;  // plan files only
    Member created_at;  // plan files only
    Member mask;        // CSS selectors of parts whose pictures are not compared between runs

    // The texts of `mask` (a list); other values and other elements are left out.
    std::vector<std::string> mask_selectors() const;

    // `steps` as written when it is present but not a list; nullptr otherwise.
    const Json* odd_steps() const noexcept { return odd_steps_ ? &*odd_steps_ : nullptr; }
    // Throws Error when `steps` is present but not a list; nothing can be run then.
    void require_steps() const;
    // The name a run reports: as written, "unknown" when absent.
    Json run_name() const;

    // Sets `base_url`; a new member goes last.
    void set_base_url(Json value);
    // Replaces the steps (a plan whose steps were no list gets a list).
    void set_steps(std::vector<PlanStep> new_steps);
    // A plan file's record: name, steps, project_id, created_at, in that order.
    static Plan file_record(Json name, std::vector<PlanStep> steps, Json project_id, Json created_at);

private:
    MemberLayout layout_;
    std::optional<Json> odd_steps_;  // present but not a list
};

}  // namespace smoke
