/*
 * Turns one JSON value into a step and back, and interprets the members an action needs. Reading
 * keeps a non-object whole; for an object it records the layout, fills the fields and derives the
 * action enum from the action text. Writing goes through the layout, which looks up each known
 * member by key. Changes made with set keep field, layout and enum in agreement, while assigning a
 * field directly updates neither of the other two.
 */
#include "plan/plan_step.hpp"

#include "core/errors.hpp"

namespace smoke {
namespace {

// Actions match by exact text; null and any other non-text are unrecognised.
StepAction action_of(const Json* value) {
    // The type is checked before get_ref, which throws when the value is not a string.
    if (value == nullptr || !value->is_string()) return StepAction::unknown;
    const std::string& a = value->get_ref<const std::string&>();
    if (a == "navigate") return StepAction::navigate;
    if (a == "click") return StepAction::click;
    if (a == "type") return StepAction::type;
    if (a == "select") return StepAction::select;
    if (a == "wait") return StepAction::wait;
    if (a == "assert") return StepAction::assert_element;
    if (a == "screenshot_llm") return StepAction::screenshot_llm;
    if (a == "note") return StepAction::note;
    if (a == "switch_tab") return StepAction::switch_tab;
    if (a == "upload") return StepAction::upload;
    return StepAction::unknown;
}

}  // namespace

PlanStep PlanStep::from_json(const Json& value) {
    PlanStep s;
    if (!value.is_object()) {
        // The fields stay absent and the action unknown; to_json returns this value and
        // require_object reports its type.
        s.not_object_ = value;
        return s;
    }
    // Every key listed here needs a branch in field(). One without it would be dropped on writing,
    // since the layout neither keeps its value nor gets one from the callback.
    s.layout_ = MemberLayout(value, {"action", "url", "frame", "selector", "value", "check", "prompt", "description",
                                       "alternatives", "fingerprint"});
    s.action_value = Member(value, "action");
    s.url = Member(value, "url");
    s.selector = Member(value, "selector");
    s.value = Member(value, "value");
    s.check = Member(value, "check");
    s.prompt = Member(value, "prompt");
    s.description = Member(value, "description");
    s.alternatives = Member(value, "alternatives");
    s.fingerprint = Member(value, "fingerprint");
    s.frame = Member(value, "frame");
    s.action = action_of(s.action_value.json());
    return s;
}

Member* PlanStep::field(std::string_view key) {
    // The const_cast is sound because this overload is called on a non-const step, so the member
    // it points to is not const either. One key table then serves both reading and setting.
    return const_cast<Member*>(static_cast<const PlanStep*>(this)->field(key));
}

const Member* PlanStep::field(std::string_view key) const {
    if (key == "action") return &action_value;
    if (key == "url") return &url;
    if (key == "selector") return &selector;
    if (key == "value") return &value;
    if (key == "check") return &check;
    if (key == "prompt") return &prompt;
    if (key == "description") return &description;
    if (key == "alternatives") return &alternatives;
    if (key == "fingerprint") return &fingerprint;
    if (key == "frame") return &frame;
    return nullptr;
}

Json PlanStep::to_json() const {
    if (not_object_) return *not_object_;
    return layout_.write([this](std::string_view key) -> std::optional<Json> {
        const Member* m = field(key);
        return m && m->json() ? std::optional<Json>(*m->json()) : std::nullopt;
    });
}

void PlanStep::require_object(int n) const {
    if (not_object_)
        throw Error("step " + std::to_string(n) + " is not a JSON object (" + not_object_->type_name() + ")");
}

void PlanStep::set(std::string_view key, Json value) {
    Member* m = field(key);
    // Checked before anything changes, so a refused set leaves the step as it was. A non-object
    // has no place for members: to_json would return the kept value and lose the new one.
    if (m == nullptr || not_object_) throw Error("a step has no member " + std::string(key) + " to set");
    *m = Member::of(std::move(value));
    // Needed for a member the record did not have; without its key in the layout, the new value
    // would not be written.
    layout_.add(key);
    // The enum is a derived copy. Setting "action" from "click" to "wait" must refresh it, or the
    // step would be written as one action and read in memory as another.
    if (key == "action") action = action_of(m->json());
}

std::string action_text(const Member& m, std::string_view key, std::string_view fallback) {
    if (!m.present()) return std::string(fallback);
    // Numbers have a text form too, so a value of 5 is accepted here, while true, null, lists and
    // objects reach the throw.
    if (m.text_value()) return *m.text_value();
    throw Error("the step's " + std::string(key) + " is not a text (" + m.json()->type_name() + ")");
}

AssertCheck assert_check(const PlanStep& step) {
    if (!step.check.present()) return AssertCheck::visible;
    // A null or non-text check matches nothing.
    const auto& kind = step.check.text_value();
    if (!kind) return AssertCheck::unknown;
    // A number passes the test above with its digits as text, then matches neither word and ends
    // as unknown.
    if (kind == "visible") return AssertCheck::visible;
    if (kind == "text") return AssertCheck::text;
    return AssertCheck::unknown;
}

}  // namespace smoke
