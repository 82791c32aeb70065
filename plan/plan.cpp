/*
 * Reads a plan record into fields and writes it back in its old member order. Reading notes the
 * layout first, then fills the fields; writing lets the layout walk its keys and fetches each
 * known value from its field. A member therefore goes out only if the layout lists its key, which
 * is why the setters touch both. A "steps" value that is no list is held apart until it is
 * replaced.
 */
#include "plan/plan.hpp"

#include "core/errors.hpp"

namespace smoke {

std::vector<PlanStep> steps_from_json(const Json& list) {
    std::vector<PlanStep> steps;
    if (!list.is_array()) return steps;
    steps.reserve(list.size());
    for (const Json& step : list) steps.push_back(PlanStep::from_json(step));
    return steps;
}

Json steps_to_json(const std::vector<PlanStep>& steps) {
    Json list = Json::array();
    for (const PlanStep& step : steps) list.push_back(step.to_json());
    return list;
}

Plan Plan::from_json(const Json& value) {
    if (!value.is_object()) throw Error(std::string("the plan is not a JSON object (") + value.type_name() + ")");
    Plan p;
    // These keys must match those answered in to_json. With "mask" missing here, it would be kept
    // as an unknown member as well, and a later change to the field would never be written.
    p.layout_ = MemberLayout(value, {"name", "steps", "base_url", "project_id", "created_at", "mask"});
    p.name = Member(value, "name");
    p.base_url = Member(value, "base_url");
    p.project_id = Member(value, "project_id");
    p.created_at = Member(value, "created_at");
    p.mask = Member(value, "mask");
    if (const Json* steps = member(value, "steps")) {
        if (steps->is_array()) p.steps = steps_from_json(*steps);
        else p.odd_steps_ = *steps;
    }
    return p;
}

Json Plan::to_json() const {
    return layout_.write([this](std::string_view key) -> std::optional<Json> {
        const Member* m = nullptr;
        // The odd value goes first, as `steps` is empty beside it. An empty list is still written
        // as [], but a plan read without "steps" gets none, because its layout lacks the key.
        if (key == "steps") return odd_steps_ ? *odd_steps_ : steps_to_json(steps);
        if (key == "name") m = &name;
        else if (key == "base_url") m = &base_url;
        else if (key == "project_id") m = &project_id;
        else if (key == "created_at") m = &created_at;
        else if (key == "mask") m = &mask;
        return m && m->json() ? std::optional<Json>(*m->json()) : std::nullopt;
    });
}

void Plan::require_steps() const {
    if (odd_steps_) throw Error(std::string("the plan's steps are not a list (") + odd_steps_->type_name() + ")");
}

// A mask of ["#ad", "", 3] gives just "#ad".
std::vector<std::string> Plan::mask_selectors() const {
    std::vector<std::string> out;
    const Json* list = mask.json();
    if (list == nullptr || !list->is_array()) return out;
    for (const Json& s : *list)
        if (s.is_string() && !s.get<std::string>().empty()) out.push_back(s.get<std::string>());
    return out;
}

// A name that is present but null stays null; "unknown" stands in for an absent one only.
Json Plan::run_name() const { return name.json_or(Json("unknown")); }

void Plan::set_base_url(Json value) {
    base_url = Member::of(std::move(value));
    layout_.add("base_url");
}

void Plan::set_steps(std::vector<PlanStep> new_steps) {
    steps = std::move(new_steps);
    // Without this, to_json would go on writing the old value and require_steps would still throw.
    odd_steps_.reset();
    layout_.add("steps");
}

Plan Plan::file_record(Json name, std::vector<PlanStep> steps, Json project_id, Json created_at) {
    Plan p;
    // Fixes the written order. "base_url" and "mask" are not entered, so a later set_base_url puts
    // its member after "created_at".
    for (const char* key : {"name", "steps", "project_id", "created_at"}) p.layout_.add(key);
    p.name = Member::of(std::move(name));
    p.steps = std::move(steps);
    p.project_id = Member::of(std::move(project_id));
    p.created_at = Member::of(std::move(created_at));
    return p;
}

}  // namespace smoke
