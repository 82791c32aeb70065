/*
 * Sorts out what is broken on a settled page from three sources: the facts a script collects in
 * the page, the console entries and the visible text. The script returns one JSON object, which
 * from_json turns into PageFacts; the checks then work on that value alone and keep no state
 * between calls. Failed requests take the longest path: each source adds Failure records to one
 * list, later sources skip or complete addresses already there, and only the finished list is
 * judged. Text checks compare a normalised form of the text with the phrase lists.
 */
#include "replayer/visitor_checks.hpp"

#include <algorithm>
#include <charconv>

#include <boost/url/parse.hpp>

#include "core/unicode.hpp"
#include "replayer/smoke_test_web.hpp"

namespace smoke {

// The order matters where two entries match: "page not found" stands before "not found", so
// find_whole_phrase returns the longer one.
const std::vector<std::string> kErrorTitlePhrases = {
    "page not found",        "not found",           "something went wrong", "internal server error",
    "service unavailable",   "bad gateway",         "gateway timeout",
};

// "error" and "errors" are both listed because a whole-phrase match of "error" stops at the
// following "s". Straight apostrophes are enough here, since the curly ones are straightened
// before the comparison.
const std::vector<std::string> kErrorBannerPhrases = {
    "error",  "errors",   "failed",    "failure",       "could not",      "couldn't", "cannot",
    "can't",  "unable to", "went wrong", "unavailable", "not available", "try again",
};

// is_loading_text normalises the page's text but not these entries, so each must be in lower case,
// with single spaces and without digits or punctuation, or it can never match. "loading please
// wait" is what "Loading… Please wait" turns into.
const std::vector<std::string> kLoadingTexts = {
    "loading",     "loading please wait", "please wait", "please wait loading", "one moment", "one moment please",
    "just a moment", "loading page",      "loading content", "loading data",    "wait",       "chargement",
    "chargement en cours", "cargando",    "carregando",  "caricamento",         "laden",      "wird geladen",
};

namespace {

constexpr std::size_t kLineChars = 200;
// Counted in code points on the stripped text, before punctuation is taken off.
constexpr std::size_t kLoadingChars = 60;

// Lower case, curly apostrophes as straight ones, runs of white space as one space.
std::u32string normalised(std::string_view text) {
    // Decoded to code points so that the characters beside a match can be tested whole, not as
    // single UTF-8 bytes.
    std::u32string out = text::decode(text::to_lower(text::collapse_space(text)));
    for (char32_t& c : out)
        if (c == U'\u2019' || c == U'\u2018') c = U'\'';
    return out;
}

bool word_char(char32_t c) { return text::is_letter_or_number(c); }

// Returns a reference, so the fallback has to outlive the call: hence the static array. A missing
// key or a value of another type then simply loops zero times.
const Json& array_or_empty(const Json& object, std::string_view key) {
    static const Json empty = Json::array();
    const Json* value = member(object, key);
    return value && value->is_array() ? *value : empty;
}

std::vector<std::string> texts(const Json& object, std::string_view key) {
    std::vector<std::string> out;
    for (const Json& item : array_or_empty(object, key))
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

// Only a JSON true counts; a missing key, the number 1 or the string "true" gives false.
bool flag(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value && value->is_boolean() && value->get<bool>();
}

// Null, missing or non-numeric gives 0, which the rest of the code reads as "no answer". Going
// through double also accepts a number written as 404.0.
int status_of(const Json& object) {
    const Json* value = member(object, "status");
    return value && value->is_number() ? static_cast<int>(value->get<double>()) : 0;
}

// Without a '#', find gives npos and substr keeps the whole address.
std::string without_fragment(std::string_view url) { return std::string(url.substr(0, url.find('#'))); }

// "http://127.0.0.1:8000" for any address there; empty when the address has no host.
std::string origin_of(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !parsed->has_authority()) return "";
    std::string scheme = text::to_lower(parsed->scheme());
    std::string origin = scheme + "://" + text::to_lower(parsed->encoded_host());
    std::string port(parsed->port());
    if (!port.empty() && !((scheme == "http" && port == "80") || (scheme == "https" && port == "443")))
        origin += ":" + port;
    return origin;
}

// The page's own addresses by their path, others in full.
std::string shown_address(std::string_view url, bool own) {
    if (!own) return without_fragment(url);
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return without_fragment(url);
    std::string out(parsed->encoded_path());
    if (out.empty()) out = "/";
    if (parsed->has_query()) out += "?" + std::string(parsed->encoded_query());
    return out;
}

// Fragments are ignored on both sides, so "/icons.svg#home" in the list matches a request for
// "/icons.svg".
bool holds(const std::vector<std::string>& list, std::string_view url) {
    const std::string wanted = without_fragment(url);
    return std::any_of(list.begin(), list.end(), [&](const std::string& u) { return without_fragment(u) == wanted; });
}

// Decides in judge whether a failure of the page's own origin counts; other never does.
enum class Kind { document, script, stylesheet, image, api, other };

// One failed request before it is judged. failed_requests fills it by position, so a change in the
// order of the fields must be followed there.
struct Failure {
    std::string url;
    std::string method;   // empty when not known
    int status = 0;       // 0: no answer
    std::string failure;  // what went wrong without an answer
    Kind kind = Kind::other;
};

Kind kind_by_use(const PageFacts& facts, std::string_view url) {
    // The first match wins, so an address that is both the page and, say, a script source is taken
    // as the document. An address found in no list is other and ends as a warning.
    if (without_fragment(url) == without_fragment(facts.url) || holds(facts.frames, url)) return Kind::document;
    if (holds(facts.scripts, url)) return Kind::script;
    if (holds(facts.stylesheets, url)) return Kind::stylesheet;
    if (holds(facts.broken_images, url)) return Kind::image;
    return Kind::other;
}

Kind kind_by_initiator(const PageFacts& facts, const std::string& initiator, std::string_view url) {
    if (initiator == "fetch" || initiator == "xmlhttprequest") return Kind::api;
    if (initiator == "script") return Kind::script;
    if (initiator == "iframe" || initiator == "frame") return Kind::document;
    if (initiator == "img" || initiator == "image") return Kind::image;
    // A link is a stylesheet, an icon, a preload...; CSS asks for fonts, backgrounds and imports.
    return kind_by_use(facts, url);
}

// What the console says of "<url> - Failed to load resource: the server responded with a status of
// 404 (Not Found)" or "... : net::ERR_CONNECTION_REFUSED".
std::optional<Failure> console_failure(const ConsoleEntry& entry) {
    constexpr std::string_view kMark = " - Failed to load resource: ";
    const std::string_view message = entry.message;
    const std::size_t at = message.find(kMark);
    if (at == std::string_view::npos) return std::nullopt;
    Failure f;
    f.url = std::string(message.substr(0, at));
    const std::string_view rest = message.substr(at + kMark.size());
    constexpr std::string_view kStatus = "the server responded with a status of ";
    // from_chars stops at the first character that is no digit: "404 (Not Found)" gives 404.
    // Without this prefix the status stays 0 and the next step takes the error name instead.
    if (rest.substr(0, kStatus.size()) == kStatus) {
        const char* digits = rest.data() + kStatus.size();
        std::from_chars(digits, rest.data() + rest.size(), f.status);
    }
    // The first word is the error name, such as "net::ERR_CONNECTION_REFUSED"; with no space in
    // the rest, all of it is taken.
    if (f.status == 0) f.failure = std::string(rest.substr(0, rest.find(' ')));
    return f;
}

std::string describe(const Failure& f, bool own) {
    std::string out = f.method.empty() ? "" : f.method + " ";
    out += shown_address(f.url, own);
    // A status wins over a failure text, so a record that the console completed with 404 reads
    // "answered 404" and no longer "did not load".
    if (f.status > 0) return out + " answered " + std::to_string(f.status);
    if (f.failure.empty()) return out + " got no answer";
    // "net::ERR_CONNECTION_REFUSED" from the console; the page's own words otherwise.
    return out + (f.failure.rfind("net::", 0) == 0 ? " failed: " : " ") + f.failure;
}

RequestFailure judge(const PageFacts& facts, const Failure& f) {
    // An empty page origin makes every request foreign. This also keeps origin_of's empty result
    // for an unreadable address from matching it.
    const bool own = !facts.origin.empty() && origin_of(f.url) == facts.origin;
    RequestFailure out;
    out.description = text::cut(describe(f, own), kLineChars);
    out.method = f.method;
    out.url = f.url;
    out.status = f.status;
    if (!own) {
        out.reason = "another origin";
        return out;
    }
    switch (f.kind) {
        case Kind::document:
        case Kind::script:
        case Kind::stylesheet: out.counts = true; break;
        case Kind::api:
            // A fetch answered 404 stays a warning, since pages often ask for things that may not
            // exist; 503 or no answer counts.
            out.counts = f.status == 0 || f.status >= 500;
            if (!out.counts) out.reason = "a client error answer to a background request";
            break;
        case Kind::image:
            // Checked again although the kind is already image: the kind may come from the
            // initiator or the tag, which does not tell whether the broken image is visible.
            out.counts = holds(facts.broken_images, f.url);
            if (!out.counts) out.reason = "the rendered page does not show it";
            break;
        case Kind::other: out.reason = "the rendered page does not depend on it"; break;
    }
    return out;
}

}  // namespace

std::optional<std::string> find_whole_phrase(std::string_view text, const std::vector<std::string>& phrases) {
    const std::u32string haystack = normalised(text);
    for (const std::string& phrase : phrases) {
        const std::u32string needle = normalised(phrase);
        if (needle.empty()) continue;
        // Moves on by one character after a refused match, so a later one is still found: in
        // "errors: error 5" the match at 0 fails on the "s" and the one at 8 is taken.
        for (std::size_t at = haystack.find(needle); at != std::u32string::npos; at = haystack.find(needle, at + 1)) {
            const std::size_t end = at + needle.size();
            // A boundary is asked for only where the phrase itself begins or ends with a letter or
            // digit; a phrase edged with punctuation may touch a word.
            const bool starts = at == 0 || !word_char(haystack[at - 1]) || !word_char(needle.front());
            const bool ends = end == haystack.size() || !word_char(haystack[end]) || !word_char(needle.back());
            if (starts && ends) return phrase;
        }
    }
    return std::nullopt;
}

bool is_loading_text(std::string_view text) {
    const std::string stripped = text::strip(text);
    if (stripped.empty() || text::count_code_points(stripped) > kLoadingChars) return false;
    // Letters and apostrophes kept; dots, ellipses, digits, percent signs and other marks become spaces.
    std::u32string words;
    for (char32_t c : normalised(stripped)) {
        // Only the digits 0 to 9 are dropped. "Loading 45%" becomes "loading" and four spaces,
        // which the strip below reduces to "loading", an entry of the list.
        const bool keep = (text::is_letter_or_number(c) && !(c >= U'0' && c <= U'9')) || c == U'\'';
        words.push_back(keep ? c : U' ');
    }
    const std::string plain = text::collapse_space(text::strip(text::encode(words)));
    return std::find(kLoadingTexts.begin(), kLoadingTexts.end(), plain) != kLoadingTexts.end();
}

PageFacts PageFacts::from_json(const Json& value) {
    PageFacts f;
    f.url = text_or(value, "url", "");
    f.origin = text_or(value, "origin", "");
    f.document_status = static_cast<int>(int_or(value, "document_status", 0));
    f.text = text_or(value, "text", "");
    f.heading = text_or(value, "heading", "");
    f.alerts = texts(value, "alerts");
    f.busy = flag(value, "busy");
    f.spinner = flag(value, "spinner");
    f.scripts = texts(value, "scripts");
    f.stylesheets = texts(value, "stylesheets");
    f.frames = texts(value, "frames");
    f.broken_images = texts(value, "broken_images");
    for (const Json& r : array_or_empty(value, "resources")) {
        if (!r.is_object()) continue;
        f.resources.push_back({text_or(r, "url", ""), text_or(r, "initiator", ""), status_of(r)});
    }
    for (const Json& r : array_or_empty(value, "requests")) {
        if (!r.is_object()) continue;
        const Json* status = member(r, "status");
        if (!status || status->is_null()) continue;  // still in flight
        // Filled by position in the order the struct declares: method, url, error, status. The
        // first three are all strings, so a swap would compile and go unnoticed.
        f.requests.push_back({text_or(r, "method", "GET"), text_or(r, "url", ""), text_or(r, "error", ""), status_of(r)});
    }
    for (const Json& r : array_or_empty(value, "failed_loads")) {
        if (!r.is_object()) continue;
        f.failed_loads.push_back({text_or(r, "url", ""), text_or(r, "tag", "")});
    }
    return f;
}

// The keys of `out` must stay those from_json reads. Fetch and XHR failures and failed loads come
// from window.__smokeSettle; without it both lists stay empty. Opaque and unfinished requests are
// left out, and most lists and texts are capped to keep the answer small. A visible h1 is
// preferred as the heading even when a smaller heading stands before it.
const char* page_facts_script() {
    // Each part is read on its own, so a page that breaks one of them still gives the others.
    return R"JS(var out = {url: location.href, origin: location.origin, document_status: 0, text: '', heading: '',
  alerts: [], busy: false, spinner: false, scripts: [], stylesheets: [], frames: [], broken_images: [],
  resources: [], requests: [], failed_loads: []};
var shown = function (el) {
  if (!el.getClientRects().length) return false;
  var style = getComputedStyle(el);
  return style.visibility !== 'hidden' && style.visibility !== 'collapse' && style.opacity !== '0';
};
var clean = function (t) { return String(t || '').replace(/\s+/g, ' ').trim().slice(0, 300); };
var each = function (selector, fn) { Array.prototype.forEach.call(document.querySelectorAll(selector), fn); };
try {
  var nav = performance.getEntriesByType('navigation')[0];
  if (nav && nav.responseStatus) out.document_status = nav.responseStatus;
} catch (e) {}
try {
  performance.getEntriesByType('resource').forEach(function (r) {
    if (r.responseStatus >= 400 && out.resources.length < 100)
      out.resources.push({url: r.name, initiator: r.initiatorType, status: r.responseStatus});
  });
} catch (e) {}
try {
  var w = window.__smokeSettle;
  if (w && w.requests) w.requests.forEach(function (r) {
    if (r.status !== null && !r.opaque && (r.status === 0 || r.status >= 400) && out.requests.length < 100)
      out.requests.push(r);
  });
  if (w && w.failed) out.failed_loads = w.failed.slice(0, 100);
} catch (e) {}
var body = document.body;
if (body) {
  try { out.text = String(body.innerText || '').trim().slice(0, 300); } catch (e) {}
  try {
    var first = null, firstTop = null;
    each('h1, h2, h3, h4, h5, h6', function (h) {
      if (!clean(h.innerText) || !shown(h)) return;
      if (!first) first = h;
      if (!firstTop && h.tagName === 'H1') firstTop = h;
    });
    var heading = firstTop || first;
    if (heading) out.heading = clean(heading.innerText);
  } catch (e) {}
  try {
    each('[role~="alert"]', function (a) {
      var t = clean(a.innerText);
      if (t && shown(a) && out.alerts.length < 5) out.alerts.push(t);
    });
  } catch (e) {}
  try {
    out.busy = body.getAttribute('aria-busy') === 'true';
    each('main, [role~="main"]', function (m) { if (m.getAttribute('aria-busy') === 'true') out.busy = true; });
  } catch (e) {}
  try {
    each('[role~="progressbar"], [aria-busy="true"], [class*="spin" i], [class*="loader" i], [class*="loading" i], ' +
         '[id*="spin" i], [id*="loader" i], [id*="loading" i]', function (s) { if (shown(s)) out.spinner = true; });
  } catch (e) {}
  try {
    each('script[src]', function (s) { out.scripts.push(s.src); });
    each('link[href]', function (l) { if (l.relList.contains('stylesheet')) out.stylesheets.push(l.href); });
    each('iframe[src], frame[src]', function (f) { out.frames.push(f.src); });
    Array.prototype.forEach.call(document.images, function (img) {
      var src = img.currentSrc || img.src;
      if (src && img.complete && img.naturalWidth === 0 && shown(img)) out.broken_images.push(src);
    });
  } catch (e) {}
}
return out;)JS";
}

std::optional<std::string> missing_content(std::string_view text, const PageFacts& facts) {
    const std::string visible = text::strip(text);
    // The spinner only chooses the wording for a page without text; a page that shows text beside
    // a spinner is not reported for it.
    if (visible.empty())
        return std::string(facts.spinner ? "No visible content: the page shows only a loading spinner"
                                         : "No visible content: the page is blank");
    if (is_loading_text(visible))
        return "No visible content: the page shows only \"" + text::collapse_space(visible) + "\"";
    // Tested last, so that a blank page or a bare loading text gets its more exact message even
    // when it is also marked busy.
    if (facts.busy) return std::string("No visible content: the main region is still busy (aria-busy=\"true\")");
    return std::nullopt;
}

// Looks for the same mark console_failure splits at; the two must be changed together.
bool is_failed_load(const ConsoleEntry& entry) {
    return entry.source == "network" && entry.message.find(" - Failed to load resource: ") != std::string::npos;
}

std::vector<RequestFailure> failed_requests(const PageFacts& facts, const std::vector<ConsoleEntry>& console) {
    std::vector<Failure> found;
    // The pointer leads into `found`, and a push_back may move the records, so it has to be used
    // before anything more is added.
    auto known = [&](std::string_view url) -> Failure* {
        const std::string wanted = without_fragment(url);
        for (Failure& f : found)
            if (without_fragment(f.url) == wanted) return &f;
        return nullptr;
    };
    if (facts.document_status >= 400) found.push_back({facts.url, "GET", facts.document_status, "", Kind::document});
    // Not checked against the list: a GET and a POST to one address that both fail are two
    // failures. The later sources do check, as they report the same requests over again.
    for (const auto& r : facts.requests) {
        if (r.error == "aborted") continue;  // the page itself called it off
        found.push_back({r.url, r.method, r.status, "", Kind::api});
    }
    for (const auto& r : facts.resources) {
        if (known(r.url)) continue;
        Kind kind = kind_by_initiator(facts, r.initiator, r.url);
        // Only fetch/XHR come with other methods; the watcher names theirs.
        found.push_back({r.url, kind == Kind::api ? "" : "GET", r.status, "", kind});
    }
    for (const auto& load : facts.failed_loads) {
        if (load.url.empty() || known(load.url)) continue;
        // A "link" tag is left to kind_by_use, because it may be a stylesheet, which counts, or
        // something like an icon, which does not.
        Kind kind = load.tag == "script"  ? Kind::script
                    : load.tag == "img"   ? Kind::image
                    : load.tag == "iframe" ? Kind::document
                                          : kind_by_use(facts, load.url);
        found.push_back({load.url, "GET", 0, "did not load", kind});
    }
    for (const ConsoleEntry& entry : console) {
        if (entry.level != "SEVERE" || !is_failed_load(entry) || is_missing_favicon(entry)) continue;
        std::optional<Failure> f = console_failure(entry);
        // The console's form of a cancelled request, skipped like "aborted" above.
        if (!f || f->failure == "net::ERR_ABORTED") continue;
        if (Failure* seen = known(f->url)) {
            // The console tells what became of a request the page saw without an answer.
            if (seen->status == 0) {
                // A fetch seen with status 0 gets the console's "net::ERR_CONNECTION_REFUSED" and
                // reads "failed: net::ERR_CONNECTION_REFUSED" instead of "got no answer". A record
                // that already has a status is left alone.
                seen->status = f->status;
                seen->failure = f->failure;
            }
            continue;
        }
        // The console does not name the initiator, so a failure that no list explains stays other,
        // without a method.
        f->kind = kind_by_use(facts, f->url);
        if (f->kind != Kind::other) f->method = "GET";
        found.push_back(std::move(*f));
    }
    std::vector<RequestFailure> out;
    out.reserve(found.size());
    for (const Failure& f : found) {
        // The browser asks for the site icon on its own, and its performance entries may list it too.
        if (f.kind == Kind::other && f.status >= 400 && f.status <= 499 && is_site_icon(f.url)) continue;
        // Judged only now because the console may have changed the status: a fetch without an
        // answer counts, but one the console shows as 404 is a warning.
        out.push_back(judge(facts, f));
    }
    return out;
}

std::optional<std::string> error_banner(const PageFacts& facts) {
    // The phrase only decides; what is returned is the alert's own text, cut to the line limit.
    for (const std::string& alert : facts.alerts)
        if (find_whole_phrase(alert, kErrorBannerPhrases)) return text::cut(alert, kLineChars);
    return std::nullopt;
}

}  // namespace smoke
