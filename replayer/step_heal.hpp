#pragma once
// Finding a step's element when its selector finds nothing, or finds another element than the recorded
// one: the recorded alternatives, then the recorded fingerprint, or, for a plan without either, the
// element its description names. A candidate is taken only when it is the one match, shown where the
// action needs it, and the same element by its fingerprint (tag, role, type; name or text); everything
// else is refused and said why.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plan/plan_step.hpp"
#include "plan/results.hpp"
#include "services/browser/browser.hpp"

namespace smoke {

// Between two searches of the page while a step waits; the selector itself is tried at every poll,
// so an element that only comes late costs few searches.
inline constexpr std::chrono::milliseconds HEAL_RETRY{200};

// What the healed element must be for the action: in the page (a "wait"), shown, or shown and enabled.
enum class HealNeed { present, visible, clickable };

// The element a step's description names: "Click the 'Place order' button" names a button called
// "Place order". Roles are those of the kind word ("field" covers text boxes and search boxes).
struct DescribedElement {
    std::vector<std::string> roles;
    std::string name;
};
// Nullopt unless the description holds one quoted name and a kind word right before or after it.
std::optional<DescribedElement> described_element(std::string_view description);

// The lookup a wait tries when `selector` finds nothing, or an empty function when the step has
// nothing to heal from (no alternatives, no fingerprint, no description that names an element).
// When it settles on an element it sets `healed` (`from` the selector, `to` a CSS selector that finds
// the element now, `by` how it was found). Its first call searches the page at once, later ones at most
// every HEAL_RETRY. A selector that steps into shadow roots is healed in the last root it reaches, with
// the alternatives written for that root: `to` keeps the hosts' part of the selector.
FallbackLookup heal_lookup(Browser& session, const PlanStep& step, const std::string& selector, HealNeed need,
                           std::optional<StepHeal>& healed);

// What a step's selector found when that is not the recorded element, in a person's words: "a label
// 'Mark all as complete'" and, from the fingerprint, "a label in the todo list".
struct OtherElement {
    std::string found;
    std::string recorded;
};

// The step's error when its selector finds another element and nothing heals it.
std::string other_element_error(const OtherElement& other);

// Waits for the step's element as Browser::wait_for_element does, healing from heal_lookup when the
// selector finds nothing. A step with a fingerprint then has the element checked in the page before it is
// used (tag, role, input type, name or text, else its place; not the text for a step that reads or types
// it): a clear mismatch counts as nothing found, so the heal may settle on the recorded element (`healed`
// set, `other` naming both), or the wait goes on until `limit` and fails with other_element_error.
Element wait_for_step_element(Browser& session, const PlanStep& step, const std::string& selector,
                              std::chrono::milliseconds limit, WaitFor condition, HealNeed need,
                              std::optional<StepHeal>& healed, std::optional<OtherElement>& other);

// The script that searches the page and checks found elements; its one argument is the request built
// here. The build makes it from the recorder's extension/lib/selector.js and lib/steps.js and
// replayer/heal_page.js.
extern const std::string_view HEAL_SCRIPT;

}  // namespace smoke
