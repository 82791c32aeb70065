#pragma once
// What a visitor of a page would see as broken, decided from what the browser reports once the page
// has settled: the page's own facts (read by one script, page_facts_script), the console and the
// visible text. Pure decisions, so each rule is tested from tables of cases.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "services/browser/browser.hpp"

namespace smoke {

// Phrases that mark an error page when the title or the first heading holds one as a whole phrase
// (case ignored; the neighbours of a match are no letters or digits).
extern const std::vector<std::string> kErrorTitlePhrases;
// Whole phrases that make a visible alert an error banner.
extern const std::vector<std::string> kErrorBannerPhrases;
// Texts that, with dots, ellipses, digits and punctuation taken off, are only a loading indicator.
extern const std::vector<std::string> kLoadingTexts;

// The first of `phrases` that `text` holds as a whole phrase, case ignored.
std::optional<std::string> find_whole_phrase(std::string_view text, const std::vector<std::string>& phrases);

// Whether a visible text is nothing but a loading indicator ("Loading…", "Please wait...", "Loading 45%").
bool is_loading_text(std::string_view text);

// What one script reads of the settled page.
struct PageFacts {
    std::string url;
    std::string origin;  // "http://127.0.0.1:8000"
    int document_status = 0;  // the browser's own status for the document; 0 when not told
    std::string text;         // the body's visible text (innerText), cut
    std::string heading;      // the first visible heading, white space collapsed
    std::vector<std::string> alerts;  // visible role="alert" texts that are not empty
    bool busy = false;        // the main region (or the body) has aria-busy="true"
    bool spinner = false;     // a visible spinner or progress element
    // Addresses the rendered page uses.
    std::vector<std::string> scripts, stylesheets, frames;
    std::vector<std::string> broken_images;  // visible <img> elements that failed to load
    struct Resource {
        std::string url, initiator;
        int status = 0;
    };
    std::vector<Resource> resources;  // performance entries answered 400 or above
    struct Request {
        std::string method, url, error;
        int status = 0;  // 0: no answer
    };
    std::vector<Request> requests;  // fetch/XHR the watcher saw fail or answer 400 or above
    struct FailedLoad {
        std::string url, tag;  // tag: "script", "link", "img"...
    };
    std::vector<FailedLoad> failed_loads;  // elements whose load failed, by the watcher's error events

    static PageFacts from_json(const Json& value);
};

// The script (a function body) whose value PageFacts::from_json reads.
const char* page_facts_script();

// Why the page has no content for a visitor, or nothing when it has some. `text` is the body's
// visible text.
std::optional<std::string> missing_content(std::string_view text, const PageFacts& facts);

// A failed request and whether the page depends on it.
struct RequestFailure {
    std::string description;  // "GET /api/orders answered 500", "GET /app.js failed: net::ERR_..."
    bool counts = false;      // fails no_js_errors; otherwise a warning
    std::string reason;       // why a warning does not count
    std::string method;       // "" when not known
    std::string url;          // the address as the browser named it
    int status = 0;           // 0: no answer
};

// The failed requests of the page, from its facts and the console's network entries (the browser's
// own request for the site icon left out), in the order: document, fetch/XHR, other resources,
// elements whose load failed, console-only failures. The rule: a request counts when it is of the page's own origin and the page
// depends on it: the document or a frame, a script, a stylesheet, an image the rendered page shows,
// or a fetch/XHR answered 500 or above or not at all. Anything else (another origin, a 4xx answer to
// a fetch/XHR, an image or resource the rendered page does not show) is a warning.
std::vector<RequestFailure> failed_requests(const PageFacts& facts, const std::vector<ConsoleEntry>& console);

// Whether a console entry is a failed load ("<url> - Failed to load resource: ..."), which
// failed_requests judges instead of the console check.
bool is_failed_load(const ConsoleEntry& entry);

// The first visible alert whose text says that an error happened.
std::optional<std::string> error_banner(const PageFacts& facts);

}  // namespace smoke
