#include "plan/step_conversion.hpp"

#include <array>
#include <string>
#include <vector>

#include "core/unicode.hpp"

namespace smoke {
namespace {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The element type a compound selector names ("input" for "input[name=q]:focus"); "" for none.
std::string type_of_compound(std::string_view compound) {
    std::size_t n = 0;
    while (n < compound.size() && is_name_char(compound[n])) ++n;
    return ascii_lower(compound.substr(0, n));
}

// The element types of the elements a selector matches, one per alternative of a selector list:
// the type of each alternative's last compound ("input" for "form > input.big", "" for "#email").
// Brackets, parentheses and quotes are skipped over, so "[title='a, b']" does not split.
std::vector<std::string> subject_types(std::string_view selector) {
    std::vector<std::string> types;
    std::size_t start = 0;           // start of the compound being read
    std::string_view last_compound;  // the latest non-empty compound of this alternative
    int depth = 0;
    char quote = 0;
    auto close_compound = [&](std::size_t end) {
        if (end > start) last_compound = selector.substr(start, end - start);
        start = end + 1;
    };
    for (std::size_t i = 0; i < selector.size(); ++i) {
        char c = selector[i];
        if (quote) {
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
            continue;
        }
        if (c == '"' || c == '\'') quote = c;
        else if (c == '[' || c == '(') ++depth;
        else if ((c == ']' || c == ')') && depth > 0) --depth;
        else if (depth == 0 && (c == ' ' || c == '\t' || c == '\n' || c == '>' || c == '+' || c == '~')) close_compound(i);
        else if (depth == 0 && c == ',') {
            close_compound(i);
            types.push_back(type_of_compound(last_compound));
            last_compound = {};
        }
    }
    close_compound(selector.size());
    types.push_back(type_of_compound(last_compound));
    return types;
}

// Elements whose rendered text is empty by nature: an assertion about them is about an attribute
// or a state, which the engine cannot read, so only their visibility can be checked.
bool shows_no_text(const std::string& type) {
    static constexpr std::array<std::string_view, 21> kTextless = {
        "input", "img",  "image", "textarea", "video", "audio",   "canvas", "iframe", "svg",   "hr",   "br",
        "meta",  "link", "embed", "object",   "picture", "source", "track",  "area",   "col",   "wbr"};
    for (auto t : kTextless)
        if (type == t) return true;
    return false;
}

// Values that say "the element is there" rather than what it shows.
bool is_presence_word(const std::string& lowered) {
    static constexpr std::array<std::string_view, 12> kWords = {
        "visible", "is visible", "exists", "exist", "present", "is present", "displayed", "is displayed",
        "shown",   "true",       "yes",    "loaded"};
    for (auto w : kWords)
        if (lowered == w) return true;
    return false;
}

// "placeholder=Email", "href: /about", "aria-label=Close": an expected attribute, not a text.
bool names_an_attribute(const std::string& lowered) {
    static constexpr std::array<std::string_view, 16> kAttributes = {
        "placeholder", "href", "src",  "alt",    "type",    "id",       "class", "role",
        "action",      "method", "for", "name",  "value",   "disabled", "checked", "title"};
    std::size_t n = 0;
    while (n < lowered.size() && is_name_char(lowered[n])) ++n;
    std::string_view name(lowered.data(), n);
    bool known = name.rfind("aria-", 0) == 0 || name.rfind("data-", 0) == 0;
    for (auto a : kAttributes) known = known || name == a;
    if (!known) return false;
    while (n < lowered.size() && lowered[n] == ' ') ++n;
    return n < lowered.size() && (lowered[n] == '=' || lowered[n] == ':');
}

// Whether an assertion's value is a text the element should show (as the LLM was told to write
// it) and the element can show text at all.
bool asserts_expected_text(const PlanStep& step) {
    const auto& value = step.value.text_value();
    if (!value) return false;
    std::string expected = ascii_lower(text::strip(*value));
    if (expected.empty() || is_presence_word(expected) || names_an_attribute(expected)) return false;
    const Json* selector = step.selector.json();
    if (selector != nullptr && selector->is_string())
        for (const std::string& type : subject_types(selector->get_ref<const std::string&>()))
            if (shows_no_text(type)) return false;
    return true;
}

// The selector of a step that acts on an element, as the engine reads it; "" for any other step.
std::string element_selector(const PlanStep* step) {
    static constexpr std::array<std::string_view, 6> kElementActions = {"click", "type", "select", "wait", "assert",
                                                                        "screenshot_llm"};
    if (step == nullptr) return {};
    const Json* action = step->action_value.json();
    const Json* selector = step->selector.json();
    if (action == nullptr || !action->is_string() || selector == nullptr || !selector->is_string()) return {};
    const std::string& text = selector->get_ref<const std::string&>();
    if (text::strip(text).empty()) return {};
    for (auto a : kElementActions)
        if (action->get_ref<const std::string&>() == a) return text;
    return {};
}

}  // namespace

PlanStep convert_generated_step(const PlanStep& step, const PlanStep* next) {
    PlanStep out = step;
    const Json* action = step.action_value.json();
    if (!step.is_object() || action == nullptr || !action->is_string()) return out;
    const std::string& kind = action->get_ref<const std::string&>();

    if (kind == "navigate") {
        // The engine opens "url"; the LLM was told to put the address in "value".
        const Json* value = step.value.json();
        if (!step.url.present() && value != nullptr && value->is_string() && !text::strip(value->get_ref<const std::string&>()).empty())
            out.set("url", *value);
    } else if (kind == "wait") {
        // A pause, written so the page can get ready for what comes next. The engine has no sleep,
        // and a wait without a selector fails; waiting (up to its limit) for the element the next
        // step acts on keeps the pause's purpose without guessing a duration. With no such element,
        // the page's body: there at once, and the engine's pause after each step gives the page a
        // moment. The milliseconds stay in "value" for readers.
        if (!step.selector.present()) {
            std::string target = element_selector(next);
            out.set("selector", target.empty() ? std::string(PAGE_SELECTOR) : target);
        }
    } else if (kind == "assert") {
        // An assertion without a selector is about the whole page.
        if (!step.selector.present()) out.set("selector", std::string(PAGE_SELECTOR));
        // The engine's text check compares the element's text with the expected text in "value".
        if (!step.check.present() && asserts_expected_text(out)) out.set("check", "text");
    }
    return out;
}

std::vector<PlanStep> convert_generated_steps(const std::vector<PlanStep>& steps) {
    std::vector<PlanStep> out;
    out.reserve(steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i)
        out.push_back(convert_generated_step(steps[i], i + 1 < steps.size() ? &steps[i + 1] : nullptr));
    return out;
}

}  // namespace smoke
