#pragma once
// One step of a plan, read once before it runs: the action it names and each member the engine
// uses, with the form a log line shows and the text an action works with.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace smoke {

enum class StepAction { navigate, click, type, select, wait, assert_element, screenshot_llm, note, unknown };

// A member of a step: absent, or present with its log form and, for a text or a number, its text.
class StepField {
public:
    StepField() = default;
    StepField(const Json& step, std::string_view key);

    bool present() const noexcept { return present_; }
    // As a log line shows it: the fallback when absent, "None" for null, a text as it is.
    std::string shown(std::string_view fallback = "") const;
    // The text an action works with: the fallback when absent, a text as it is, a number as written.
    // Null and other values cannot be opened, looked up or typed: that throws Error naming the member.
    std::string text(std::string_view fallback = "") const;
    // The text of a present text or number; nullopt otherwise.
    const std::optional<std::string>& text_value() const noexcept { return text_; }

private:
    std::string key_;
    bool present_ = false;
    std::string shown_;
    std::optional<std::string> text_;
    std::string type_name_;
};

struct PlanStep {
    StepAction action = StepAction::unknown;
    // Echoed into the step's result as received ("" when absent).
    Json action_value;
    Json description;
    StepField action_field, url, selector, value, check, prompt;
    // The presence test of `selector` (absent, null and "" all count as missing).
    bool has_selector = false;

    // Throws Error when the step is not an object; `n` is its 1-based number.
    static PlanStep read(const Json& step, int n);
};

// How an assert step checks: "visible" when absent; texts by exact match; anything else unknown.
enum class AssertCheck { visible, text, unknown };
AssertCheck assert_check(const PlanStep& step);

}  // namespace smoke
