#pragma once
// One step of a plan: the action it names and each member the engine uses, read once when the plan
// is read. A step that is not a JSON object is kept as it came and fails only when the run reaches it;
// members the engine does not read are kept and written back in their place.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "plan/members.hpp"

namespace smoke {

enum class StepAction {
    navigate, click, type, select, wait, assert_element, screenshot_llm, note, switch_tab, upload, unknown
};

class PlanStep {
public:
    // Never throws: whatever the value, it becomes a step (one that is no object fails when run).
    static PlanStep from_json(const Json& value);
    // The step as it came, with the members set since in their place.
    Json to_json() const;

    bool is_object() const noexcept { return !not_object_; }
    // Throws Error "step {n} is not a JSON object ({type})" for a step that is not one.
    void require_object(int n) const;

    StepAction action = StepAction::unknown;
    // As written; absent members stay absent.
    Member action_value, url, selector, value, check, prompt, description;
    // Recorded beside `selector`: the other ways to find the element, most robust first (a list of
    // objects with `by` and either `selector`, `role` and `name`, or `tag` and `text`), and what the
    // element is (`tag`, `type`, `role`, `name`, `text`, `attributes`). Used only when `selector`
    // finds nothing.
    Member alternatives, fingerprint;
    // The frames the selector is searched in: a list of CSS selectors, outer first, each finding a frame
    // element in the document of the frame before it. Absent: the top document.
    Member frame;

    // Sets a member the engine reads ("url", "selector", "check", "alternatives", ...); a new one goes last.
    void set(std::string_view key, Json value);

private:
    Member* field(std::string_view key);
    const Member* field(std::string_view key) const;

    MemberLayout layout_;
    std::optional<Json> not_object_;
};

// The text an action works with: the fallback when absent, a text as it is, a number as written.
// Null and other values cannot be opened, looked up or typed: that throws Error naming the member.
std::string action_text(const Member& m, std::string_view key, std::string_view fallback = "");

// How an assert step checks: "visible" when absent; texts by exact match; anything else unknown.
enum class AssertCheck { visible, text, unknown };
AssertCheck assert_check(const PlanStep& step);

}  // namespace smoke
