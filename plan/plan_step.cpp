#include "plan/plan_step.hpp"

#include "core/errors.hpp"

namespace smoke {
namespace {

// Actions match by exact text; null and any other non-text are unrecognised.
StepAction action_of(const Json* value) {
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
    return StepAction::unknown;
}

}  // namespace

StepField::StepField(const Json& step, std::string_view key) : key_(key) {
    const Json* m = member(step, key);
    if (m == nullptr) return;
    present_ = true;
    shown_ = text_or(step, key, "");
    if (m->is_string()) text_ = m->get<std::string>();
    else if (m->is_number()) text_ = to_plain_text(*m);
    type_name_ = m->type_name();
}

std::string StepField::shown(std::string_view fallback) const { return present_ ? shown_ : std::string(fallback); }

std::string StepField::text(std::string_view fallback) const {
    if (!present_) return std::string(fallback);
    if (text_) return *text_;
    throw Error("the step's " + key_ + " is not a text (" + type_name_ + ")");
}

PlanStep PlanStep::read(const Json& step, int n) {
    if (!step.is_object()) throw Error("step " + std::to_string(n) + " is not a JSON object (" + step.type_name() + ")");
    PlanStep s;
    const Json* action = member(step, "action");
    s.action = action_of(action);
    s.action_value = action ? *action : Json("");
    const Json* description = member(step, "description");
    s.description = description ? *description : Json("");
    s.action_field = StepField(step, "action");
    s.url = StepField(step, "url");
    s.selector = StepField(step, "selector");
    s.value = StepField(step, "value");
    s.check = StepField(step, "check");
    s.prompt = StepField(step, "prompt");
    s.has_selector = has_value(step, "selector");
    return s;
}

AssertCheck assert_check(const PlanStep& step) {
    if (!step.check.present()) return AssertCheck::visible;
    // A null or non-text check matches nothing.
    const auto& kind = step.check.text_value();
    if (!kind) return AssertCheck::unknown;
    if (kind == "visible") return AssertCheck::visible;
    if (kind == "text") return AssertCheck::text;
    return AssertCheck::unknown;
}

}  // namespace smoke
