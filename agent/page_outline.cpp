/*
 * Asks a script running in the browser's page for JSON, turns the answer into outline or element
 * records, and renders outlines as text. Both readers send one request object through
 * answer_object, which insists on getting an object back. They differ in how they take odd
 * members: the outline reader drops or defaults them, while the element reader throws when its
 * lists of facts are missing. The text functions only format, and they measure in code points.
 */
#include "agent/page_outline.hpp"

#include <algorithm>
#include <utility>

#include "core/errors.hpp"
#include "core/unicode.hpp"

namespace smoke {
namespace {

// A text member of the page's answer; "" when it is missing or of another kind.
std::string text_member(const Json& record, std::string_view key) {
    const Json* v = member(record, key);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

Json answer_object(Browser& session, const Json& request, std::string_view what) {
    // The script takes one argument, the request, so it is wrapped in a one-element array. Its
    // result is parsed before its shape is checked.
    Json answer = parse_json(session.execute_script(PAGE_OUTLINE_SCRIPT, to_plain_text(Json::array({request}))));
    if (!answer.is_object()) throw Error("the page answered no " + std::string(what) + " (" + answer.type_name() + ")");
    return answer;
}

}  // namespace

std::string outline_heading(const PageOutline& page) {
    return "Page " + page.path + " \u2014 \"" + text::cut(page.title, OUTLINE_TITLE_CUT) + "\"";
}

std::string outline_line(const OutlineElement& element) {
    return "- " + element.role + " \"" + text::cut(element.name, OUTLINE_NAME_CUT) + "\": `" + element.selector + "`";
}

std::string outline_text(const std::vector<PageOutline>& pages, std::size_t limit, bool* cut) {
    std::string out;
    std::size_t used = 0;
    // Cleared first, so an old value in the caller's flag does not survive when everything fits.
    if (cut) *cut = false;
    // False once a line would pass the limit: nothing more is added.
    auto add = [&](const std::string& separator, const std::string& line) {
        const std::size_t more = text::count_code_points(separator) + text::count_code_points(line);
        // A line goes in whole or not at all, with its separator counted. With 95 used and a limit
        // of 100, a newline and 4 code points fit exactly; a newline and 5 do not.
        if (used + more > limit) {
            if (cut) *cut = true;
            return false;
        }
        out += separator;
        out += line;
        used += more;
        return true;
    };
    for (const PageOutline& page : pages) {
        // An empty text marks the first page, which gets no blank line before it.
        if (!add(out.empty() ? "" : "\n\n", outline_heading(page))) return out;
        for (const OutlineElement& e : page.elements)
            if (!add("\n", outline_line(e))) return out;
    }
    return out;
}

PageOutline read_page_outline(Browser& session, std::string_view origin_of) {
    Json ask = Json::object();
    ask["origin"] = std::string(origin_of);
    ask["max_elements"] = OUTLINE_ELEMENTS_PER_PAGE;
    ask["name_cut"] = OUTLINE_NAME_CUT;
    const Json answer = answer_object(session, Json{{"outline", ask}}, "outline");

    PageOutline page;
    page.address = text_member(answer, "address");
    const Json* same = member(answer, "same_origin");
    // Only a real boolean true counts; a missing member or the text "true" leaves the page off the
    // origin.
    page.same_origin = same != nullptr && same->is_boolean() && same->get<bool>();
    page.path = text_member(answer, "path");
    page.title = text_member(answer, "title");
    // Clamped before the cast: -1 would otherwise become a huge unsigned count.
    page.found = static_cast<std::size_t>(std::max(0LL, int_or(answer, "found", 0)));
    if (const Json* elements = member(answer, "elements"); elements != nullptr && elements->is_array()) {
        for (const Json& e : *elements) {
            if (!e.is_object()) continue;
            OutlineElement element{text_member(e, "role"), text_member(e, "name"), text_member(e, "selector")};
            // An element needs a role and a selector to be of use in a step; an empty name is
            // kept.
            if (element.role.empty() || element.selector.empty()) continue;
            page.elements.push_back(std::move(element));
            // Holds the maximum here as well, should the page answer with more than it was asked
            // for. Skipped entries do not use up a place.
            if (page.elements.size() == OUTLINE_ELEMENTS_PER_PAGE) break;
        }
    }
    if (const Json* links = member(answer, "links"); links != nullptr && links->is_array())
        for (const Json& l : *links)
            if (l.is_string()) page.links.push_back(l.get<std::string>());
    return page;
}

ElementRecord read_element_record(Browser& session, const Element& element, std::string_view step_selector) {
    Json reference = Json::object();
    // The element travels as a WebDriver reference, which the driver turns into the live node
    // before the script sees it.
    reference[std::string(ELEMENT_REFERENCE_KEY)] = element.id();
    const Json answer = answer_object(session, Json{{"describe", reference}, {"selector", std::string(step_selector)}},
                                      "element record");
    ElementRecord record;
    record.selector = text_member(answer, "selector");
    const Json* alternatives = member(answer, "alternatives");
    const Json* fingerprint = member(answer, "fingerprint");
    // Checked before anything is copied, so a record returned to the caller has both. The selector
    // is not held to this and may be empty.
    if (alternatives == nullptr || !alternatives->is_array() || fingerprint == nullptr || !fingerprint->is_object())
        throw Error("the page answered no element record");
    record.alternatives = *alternatives;
    record.fingerprint = *fingerprint;
    return record;
}

}  // namespace smoke
