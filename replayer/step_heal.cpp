#include "replayer/step_heal.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <regex>
#include <thread>
#include <utility>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "services/browser/shadow_selector.hpp"

namespace smoke {

namespace {

struct DescribedKind {
    const char* words;  // as written in a description, lower case
    std::vector<std::string> roles;
};

// Longer phrases first, so "radio button" is not read as "button".
const std::vector<DescribedKind>& kinds() {
    static const std::vector<DescribedKind> k = {
        {"radio button", {"radio"}},
        {"menu item", {"menuitem"}},
        {"check box", {"checkbox"}},
        {"text field", {"textbox", "searchbox"}},
        {"input field", {"textbox", "searchbox"}},
        {"text box", {"textbox", "searchbox"}},
        {"search box", {"searchbox", "textbox"}},
        {"drop-down", {"combobox", "listbox"}},
        {"dropdown", {"combobox", "listbox"}},
        {"checkbox", {"checkbox"}},
        {"button", {"button"}},
        {"link", {"link"}},
        {"field", {"textbox", "searchbox"}},
        {"input", {"textbox", "searchbox"}},
        {"textbox", {"textbox"}},
        {"tab", {"tab"}},
        {"heading", {"heading"}},
        {"list", {"combobox", "listbox"}},
        {"option", {"option"}},
        {"image", {"img"}},
    };
    return k;
}

// The kind whose words `text` starts with (after white space), if any.
const DescribedKind* kind_at_start(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::string rest = text::to_lower(text.substr(i));
    for (const DescribedKind& k : kinds()) {
        std::string_view w = k.words;
        if (rest.compare(0, w.size(), w) != 0) continue;
        if (rest.size() == w.size() || !std::isalnum(static_cast<unsigned char>(rest[w.size()]))) return &k;
    }
    return nullptr;
}

// The kind whose words `text` ends with, allowing "labelled", "named", ... after them.
const DescribedKind* kind_at_end(std::string_view text) {
    static const std::regex tail(R"(([a-z-]+(?: [a-z-]+)?)(?: (?:labell?ed|named|called|titled|reading|with(?: the)? (?:text|label)))?\s*$)",
                                 std::regex::ECMAScript | std::regex::icase);
    std::string lowered = text::to_lower(text);
    std::smatch m;
    if (!std::regex_search(lowered, m, tail)) return nullptr;
    std::string words = m[1].str();
    for (const DescribedKind& k : kinds()) {
        std::string_view w = k.words;
        if (words.size() >= w.size() && words.compare(words.size() - w.size(), w.size(), w) == 0 &&
            (words.size() == w.size() || words[words.size() - w.size() - 1] == ' '))
            return &k;
    }
    return nullptr;
}

// The alternatives worth sending: a list of objects; anything else is left out.
Json alternatives_of(const PlanStep& step) {
    Json out = Json::array();
    const Json* list = step.alternatives.json();
    if (list == nullptr || !list->is_array()) return out;
    for (const Json& a : *list) {
        if (!a.is_object()) continue;
        const Json* by = member(a, "by");
        if (by == nullptr || !by->is_string()) continue;
        out.push_back(a);
    }
    return out;
}

const char* need_name(HealNeed need) {
    switch (need) {
        case HealNeed::present: return "present";
        case HealNeed::visible: return "visible";
        case HealNeed::clickable: return "clickable";
    }
    return "visible";
}

// A fingerprint that names neither tag nor role cannot tell one element from another.
bool has_fingerprint(const PlanStep& step) {
    const Json* fingerprint = step.fingerprint.json();
    return fingerprint != nullptr && fingerprint->is_object() &&
           ((member(*fingerprint, "tag") && is_truthy(*member(*fingerprint, "tag"))) ||
            (member(*fingerprint, "role") && is_truthy(*member(*fingerprint, "role"))));
}

// Where a selector searches last: the document, or the open shadow root of the last host of its
// " >>> " steps. Alternatives and heals are written below the hosts.
struct SearchRoot {
    std::vector<std::string> hosts;  // outer first; none in the document
    std::string within;              // "stock-counter >>> ", or "" in the document
};

SearchRoot search_root(const std::string& selector) {
    SearchRoot root;
    const std::vector<std::string> parts = shadow_steps(selector);
    if (parts.size() < 2) return root;
    root.hosts.assign(parts.begin(), parts.end() - 1);
    root.within = join_shadow_steps(parts, 0, parts.size() - 1) + std::string(SHADOW_STEP);
    return root;
}

// What the page script needs to heal the step.
Json heal_request(const PlanStep& step, HealNeed need, const SearchRoot& root) {
    Json request = Json::object();
    request["alternatives"] = alternatives_of(step);
    request["fingerprint"] = has_fingerprint(step) ? *step.fingerprint.json() : Json(nullptr);
    request["need"] = need_name(need);
    request["described"] = nullptr;
    request["hosts"] = root.hosts;
    return request;
}

// An assertion reads the element's text and typing writes it: its text tells nothing of which element it is.
bool text_tells(const PlanStep& step) {
    return step.action != StepAction::assert_element && step.action != StepAction::type &&
           step.action != StepAction::screenshot_llm;
}

// The element a page script's answer settled on, with the heal that says how, if it settled on one.
std::optional<std::pair<Element, StepHeal>> settled_on(Browser& session, const std::string& selector,
                                                       const SearchRoot& root, const Json& answer) {
    const Json* element = member(answer, "element");
    const Json* reference = element ? member(*element, ELEMENT_REFERENCE_KEY) : nullptr;
    if (reference == nullptr || !reference->is_string()) return std::nullopt;
    StepHeal heal{selector, root.within + text_or(answer, "to", ""), text_or(answer, "by", ""), root.within};
    Element found = session.element_from_reference(reference->get<std::string>(), "css selector \"" + heal.to + "\"");
    return std::make_pair(std::move(found), std::move(heal));
}

// The check of a found element: it agrees, a heal settled on another one, or neither (`other` only).
struct FoundVerdict {
    bool agrees = false;
    std::optional<Element> healed_to;
    std::optional<StepHeal> heal;
    OtherElement other;
};

FoundVerdict check_found(Browser& session, const std::string& selector, const SearchRoot& root, const Json& request,
                         const Element& found) {
    Json ask = request;
    ask["found"] = Json{{std::string(ELEMENT_REFERENCE_KEY), found.id()}};
    Json answer = parse_json(session.execute_script(HEAL_SCRIPT, to_plain_text(Json::array({ask}))));
    FoundVerdict verdict;
    const Json* agrees = member(answer, "agrees");
    if (agrees != nullptr && is_truthy(*agrees)) {
        verdict.agrees = true;
        return verdict;
    }
    verdict.other = OtherElement{text_or(answer, "found", "an element"), text_or(answer, "recorded", "an element")};
    if (auto settled = settled_on(session, selector, root, answer)) {
        verdict.healed_to = std::move(settled->first);
        verdict.heal = std::move(settled->second);
    }
    return verdict;
}

// The heal request for a step that has nothing but its description, or none.
std::optional<Json> described_request(const PlanStep& step, Json request) {
    if (!request["alternatives"].empty() || has_fingerprint(step)) return request;
    const auto& description = step.description.text_value();
    std::optional<DescribedElement> described = description ? described_element(*description) : std::nullopt;
    if (!described) return std::nullopt;
    request["described"] = Json{{"roles", described->roles}, {"name", described->name}};
    return request;
}

}  // namespace

std::optional<DescribedElement> described_element(std::string_view description) {
    // Curly quotes as people and models write them.
    std::string d = text::replace_all(text::replace_all(std::string(description), "\u2018", "'"), "\u2019", "'");
    d = text::replace_all(text::replace_all(d, "\u201c", "\""), "\u201d", "\"");
    // A quoted name: "..." anywhere, or '...' that starts after a space and ends before one or a
    // sign, so that "user's" is no quote.
    static const std::regex quoted(R"re("([^"]+)"|(?:^|[\s(])'([^']+)'(?=[\s.,;:!?)]|$))re");
    std::smatch m;
    if (!std::regex_search(d, m, quoted)) return std::nullopt;
    // One name only: a description that quotes two things names no single element.
    std::string after_first = m.suffix().str();
    std::smatch again;
    if (std::regex_search(after_first, again, quoted)) return std::nullopt;
    std::string name = text::collapse_space(m[1].matched ? m[1].str() : m[2].str());
    if (name.empty()) return std::nullopt;
    const DescribedKind* kind = kind_at_start(m.suffix().str());
    if (kind == nullptr) kind = kind_at_end(m.prefix().str());
    if (kind == nullptr) return std::nullopt;
    return DescribedElement{kind->roles, name};
}

std::string other_element_error(const OtherElement& other) {
    return "the selector finds another element (" + other.found + ", recorded: " + other.recorded + ")";
}

Element wait_for_step_element(Browser& session, const PlanStep& step, const std::string& selector,
                              std::chrono::milliseconds limit, WaitFor condition, HealNeed need,
                              std::optional<StepHeal>& healed, std::optional<OtherElement>& other) {
    FallbackLookup fallback = heal_lookup(session, step, selector, need, healed);
    const bool checked = has_fingerprint(step);
    const SearchRoot root = search_root(selector);
    Json request = heal_request(step, need, root);
    request["compare_text"] = text_tells(step);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (bool first = true;; first = false) {
        // The first wait has the whole limit, so that its time-out names the step's own limit.
        const auto left = first ? limit
                                : std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               deadline - std::chrono::steady_clock::now()),
                                           std::chrono::milliseconds(0));
        Element found = session.wait_for_element(By::css_selector, selector, left, condition, fallback);
        // A heal has checked its element already; a step without a fingerprint has nothing to check by.
        if (healed || !checked) return found;
        FoundVerdict verdict;
        try {
            verdict = check_found(session, selector, root, request, found);
        } catch (const WebDriverError& e) {
            // Replaced between the lookup and the check: look again.
            if (e.name() == "stale element reference") continue;
            // A browser that runs no scripts cannot check; the step goes on as it always did.
            if (e.name() == "unsupported operation") return found;
            throw;
        }
        if (verdict.agrees) return found;
        if (verdict.healed_to) {
            healed = std::move(verdict.heal);
            other = std::move(verdict.other);
            return std::move(*verdict.healed_to);
        }
        // Counted as nothing found: the page may still bring the recorded element within the limit.
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) throw Error(other_element_error(verdict.other));
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(HEAL_RETRY, deadline - now));
    }
}

FallbackLookup heal_lookup(Browser& session, const PlanStep& step, const std::string& selector, HealNeed need,
                           std::optional<StepHeal>& healed) {
    const SearchRoot root = search_root(selector);
    std::optional<Json> request = described_request(step, heal_request(step, need, root));
    if (!request) return {};
    const std::string args = to_plain_text(Json::array({*request}));
    auto last_try = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    auto last_note = std::make_shared<std::string>();
    return [&session, &healed, selector, root, args, last_try, last_note]() -> FallbackFind {
        const auto now = std::chrono::steady_clock::now();
        if (*last_try && now - **last_try < HEAL_RETRY) return {std::nullopt, *last_note};
        *last_try = now;
        Json answer = parse_json(session.execute_script(HEAL_SCRIPT, args));
        if (auto settled = settled_on(session, selector, root, answer)) {
            healed = std::move(settled->second);
            return {std::move(settled->first), {}};
        }
        *last_note = "healing refused: " + text_or(answer, "refused", "no answer from the page");
        return {std::nullopt, *last_note};
    };
}

}  // namespace smoke
