#pragma once
// What a plan may use on a page, in the words a person or a model reads: the page's path and title,
// then one line per heading, link, button, form field, list, option, picture with a text and live
// region, with its role, its accessible name and the selector the recorder would record for it. Read
// by the recorder's own selector code in the page, so a selector shown is one a replay finds.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "services/browser/browser.hpp"

namespace smoke {

inline constexpr std::size_t OUTLINE_ELEMENTS_PER_PAGE = 60;
inline constexpr std::size_t OUTLINE_NAME_CUT = 80;
inline constexpr std::size_t OUTLINE_TITLE_CUT = 80;
// Of all pages together, in code points.
inline constexpr std::size_t OUTLINE_TEXT_LIMIT = 16000;

struct OutlineElement {
    std::string role;
    std::string name;  // at most OUTLINE_NAME_CUT code points
    std::string selector;
};

struct PageOutline {
    std::string address;       // where the browser is, after any redirect
    bool same_origin = false;  // the page is on the origin the outline was asked for
    std::string path;          // path and query, "/checkout.html"
    std::string title;
    std::vector<OutlineElement> elements;
    std::size_t found = 0;           // elements of those roles on the page, before the limit
    std::vector<std::string> links;  // addresses of the same origin the page links to, without fragments
};

// The page's heading line: Page /checkout.html — "Checkout · Tide Outfitters"
std::string outline_heading(const PageOutline& page);
// One element's line: - button "Place order": `form#f > button`
std::string outline_line(const OutlineElement& element);

// The pages' outlines, a blank line between pages. Lines are taken in order while the text stays within
// `limit` code points; the first line that would pass it ends the text there (`cut` is then set).
std::string outline_text(const std::vector<PageOutline>& pages, std::size_t limit = OUTLINE_TEXT_LIMIT,
                         bool* cut = nullptr);

// The outline of the session's current page; `origin_of` is an address whose scheme, host and port
// decide which links count. Throws what the session throws, and Error for an answer of another shape.
PageOutline read_page_outline(Browser& session, std::string_view origin_of);

// What an element is, as a recorded step keeps it beside its selector.
struct ElementRecord {
    std::string selector;  // the selector the recorder would record for it now
    Json alternatives;     // other ways to find it (the step's own selector left out)
    Json fingerprint;      // tag, type, role, name, text, attributes, place
};
// Reads it from the page; `step_selector` is the selector the step found it by. Throws what the
// session throws, and Error for an answer of another shape.
ElementRecord read_element_record(Browser& session, const Element& element, std::string_view step_selector);

// The page script: the recorder's extension/lib/selector.js loaded as `Sel`, then agent/page_outline.js.
extern const std::string_view PAGE_OUTLINE_SCRIPT;

}  // namespace smoke
