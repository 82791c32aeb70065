#include "replayer/step_heal.hpp"

#include <cctype>
#include <memory>
#include <regex>

#include "core/json.hpp"
#include "core/unicode.hpp"

namespace smoke {

namespace {

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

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

}  // namespace

std::optional<DescribedElement> described_element(std::string_view description) {
    // Curly quotes as people and models write them.
    std::string d = replace_all(replace_all(std::string(description), "\u2018", "'"), "\u2019", "'");
    d = replace_all(replace_all(d, "\u201c", "\""), "\u201d", "\"");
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

FallbackLookup heal_lookup(Browser& session, const PlanStep& step, const std::string& selector, HealNeed need,
                           std::optional<StepHeal>& healed) {
    Json request = Json::object();
    request["alternatives"] = alternatives_of(step);
    const Json* fingerprint = step.fingerprint.json();
    // A fingerprint that names neither tag nor role cannot tell one element from another.
    bool has_fingerprint = fingerprint != nullptr && fingerprint->is_object() &&
                           ((member(*fingerprint, "tag") && is_truthy(*member(*fingerprint, "tag"))) ||
                            (member(*fingerprint, "role") && is_truthy(*member(*fingerprint, "role"))));
    request["fingerprint"] = has_fingerprint ? *fingerprint : Json(nullptr);
    request["need"] = need_name(need);
    request["described"] = nullptr;
    if (request["alternatives"].empty() && !has_fingerprint) {
        const auto& description = step.description.text_value();
        std::optional<DescribedElement> described = description ? described_element(*description) : std::nullopt;
        if (!described) return {};
        request["described"] = Json{{"roles", described->roles}, {"name", described->name}};
    }
    const std::string args = to_plain_text(Json::array({request}));
    auto last_try = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    auto last_note = std::make_shared<std::string>();
    return [&session, &healed, selector, args, last_try, last_note]() -> FallbackFind {
        const auto now = std::chrono::steady_clock::now();
        if (*last_try && now - **last_try < HEAL_RETRY) return {std::nullopt, *last_note};
        *last_try = now;
        Json answer = parse_json(session.execute_script(HEAL_SCRIPT, args));
        const Json* element = member(answer, "element");
        const Json* reference = element ? member(*element, ELEMENT_REFERENCE_KEY) : nullptr;
        if (reference != nullptr && reference->is_string()) {
            StepHeal heal{selector, text_or(answer, "to", ""), text_or(answer, "by", "")};
            Element found = session.element_from_reference(reference->get<std::string>(), "css selector \"" + heal.to + "\"");
            healed = std::move(heal);
            return {std::move(found), {}};
        }
        *last_note = "healing refused: " + text_or(answer, "refused", "no answer from the page");
        return {std::nullopt, *last_note};
    };
}

}  // namespace smoke
