#include "reports/page_watch.hpp"

#include <cmath>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "core/base64.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/secret_mask.hpp"
#include "core/unicode.hpp"
#include "reports/gzip.hpp"
#include "reports/picture.hpp"
#include "replayer/smoke_test_web.hpp"
#include "replayer/visitor_checks.hpp"
#include "services/browser/forwarding_browser.hpp"

namespace smoke {

namespace {

// Largest contentful paint, cumulative layout shift (its largest session window: shifts less than 1 s
// apart, at most 5 s long, none right after input) and total blocking time (each long task's time
// over 50 ms).
constexpr const char* kObserver = R"JS((function () {
  if (window.__smokeVitals) return;
  var v = window.__smokeVitals = {lcp: null, cls: 0, tbt: 0};
  var first = 0, last = 0, windowed = 0;
  var watch = function (type, fn) {
    try { new PerformanceObserver(function (list) { list.getEntries().forEach(fn); }).observe({type: type, buffered: true}); }
    catch (e) {}
  };
  watch('largest-contentful-paint', function (e) { v.lcp = e.renderTime || e.startTime || e.loadTime; });
  watch('layout-shift', function (e) {
    if (e.hadRecentInput) return;
    if (windowed && e.startTime - last < 1000 && e.startTime - first < 5000) windowed += e.value;
    else { windowed = e.value; first = e.startTime; }
    last = e.startTime;
    if (windowed > v.cls) v.cls = windowed;
  });
  watch('longtask', function (e) { if (e.duration > 50) v.tbt += e.duration - 50; });
})();)JS";

// Reads the vitals, installing the observer where it was not registered (buffered entries still
// arrive), after one turn so the observers have delivered what is buffered; the page's facts come in
// the same answer, so leaving a page costs one script round trip.
constexpr const char* kReadPage = R"JS(var done = arguments[arguments.length - 1];
try {
  if (!/^https?:$/.test(location.protocol)) { done(null); return; }
  if (!window.__smokeVitals) { %OBSERVER% }
  setTimeout(function () {
    var v = window.__smokeVitals || {}, facts = null;
    try { facts = (function () { %FACTS% })(); } catch (e) {}
    done({url: location.href, lcp: v.lcp, cls: v.cls, tbt: v.tbt, facts: facts});
  }, 0);
} catch (e) { done(null); })JS";

// axe-core travels packed (gzip, then Base64: a third of its bytes, and a driver passes a script's bytes
// slowly) and is unpacked into a hidden global; the run below evaluates it. Answers "present" where axe
// is there already, "unpacked", or "none" where the page cannot unpack it (then the source goes whole).
constexpr const char* kUnpackAxe = R"JS(var done = arguments[arguments.length - 1];
try {
  if (window.axe) { done('present'); return; }
  if (!/^https?:$/.test(location.protocol) || typeof DecompressionStream !== 'function') { done('none'); return; }
  var packed = atob(arguments[0]), bytes = new Uint8Array(packed.length);
  for (var i = 0; i < packed.length; i++) bytes[i] = packed.charCodeAt(i);
  new Response(new Blob([bytes]).stream().pipeThrough(new DecompressionStream('gzip'))).text().then(function (source) {
    try {
      Object.defineProperty(window, '__smokeAxeSource', {value: source, configurable: true});
      done('unpacked');
    } catch (e) { done('none'); }
  }, function () { done('none'); });
} catch (e) { done('none'); })JS";

// Only what a visitor cannot get past: critical and serious violations, each rule once with its
// first element. A rule reports with its own impact, so the rules that can only be minor or moderate
// are not run at all. The unpacked source is evaluated first: in the driver's script, as the page's own
// policy on evaluating strings does not apply there, unlike in a later callback. Answers "no axe" where
// there is none to run.
constexpr const char* kRunAxe = R"JS(var done = arguments[arguments.length - 1];
var source = window.__smokeAxeSource;
if (source !== undefined) {
  try { delete window.__smokeAxeSource; if (!window.axe) (0, eval)(source); } catch (e) {}
}
if (!/^https?:$/.test(location.protocol)) { done(null); return; }
if (!window.axe) { done('no axe'); return; }
try {
  var off = {};
  try {
    window.axe._audit.rules.forEach(function (r) {
      if (r.impact && r.impact !== 'critical' && r.impact !== 'serious') off[r.id] = {enabled: false};
    });
  } catch (e) {}
  window.axe.run(document, {resultTypes: ['violations'], rules: off}).then(function (r) {
    done(r.violations.filter(function (v) { return v.impact === 'critical' || v.impact === 'serious'; }).slice(0, 50).map(function (v) {
      var first = v.nodes && v.nodes[0] && v.nodes[0].target ? String(v.nodes[0].target[0]) : '';
      return {id: v.id, impact: v.impact, help: v.help, count: v.nodes ? v.nodes.length : 0, first: first};
    }));
  }, function () { done(null); });
} catch (e) { done(null); })JS";

// Freezes what moves by itself (animations, transitions, the caret) and reads the page's text-bearing
// elements in view and the boxes to mask, in CSS pixels. Returns the viewport's width with them.
constexpr const char* kPictureFacts = R"JS(var mask = arguments[0] || [];
var style = document.getElementById('__smoke_still');
if (!style) {
  style = document.createElement('style');
  style.id = '__smoke_still';
  style.textContent = '*, *::before, *::after { animation: none !important; transition: none !important; caret-color: transparent !important; }';
  (document.head || document.documentElement).appendChild(style);
}
var vw = window.innerWidth, vh = window.innerHeight;
var box = function (el) {
  var r = el.getBoundingClientRect();
  if (r.width <= 0 || r.height <= 0 || r.bottom <= 0 || r.right <= 0 || r.top >= vh || r.left >= vw) return null;
  return [r.left, r.top, r.width, r.height];
};
var key = function (el) {
  var parts = [];
  for (var e = el; e && e.nodeType === 1 && e !== document.documentElement; e = e.parentElement) {
    var n = 0;
    for (var s = e.previousElementSibling; s; s = s.previousElementSibling) if (s.tagName === e.tagName) n++;
    parts.unshift(e.tagName.toLowerCase() + (n ? ':' + n : ''));
  }
  return parts.join('>');
};
// The box of an element's own text, not of the whole block: a live line masks its words, not the row.
var textBox = function (el) {
  if (!box(el)) return null;
  var l = Infinity, t = Infinity, r = -Infinity, b = -Infinity, range = document.createRange();
  for (var c = el.firstChild; c; c = c.nextSibling) {
    if (c.nodeType !== 3 || !c.nodeValue.trim()) continue;
    range.selectNodeContents(c);
    var q = range.getBoundingClientRect();
    if (q.width <= 0 || q.height <= 0) continue;
    l = Math.min(l, q.left); t = Math.min(t, q.top); r = Math.max(r, q.right); b = Math.max(b, q.bottom);
  }
  return r > l ? [l, t, r - l, b - t] : null;
};
var elements = [];
var all = document.body ? document.body.getElementsByTagName('*') : [];
for (var i = 0; i < all.length && elements.length < 400; i++) {
  var el = all[i], own = '';
  for (var c = el.firstChild; c; c = c.nextSibling) if (c.nodeType === 3) own += c.nodeValue;
  own = own.replace(/\s+/g, ' ').trim();
  if (!own) continue;
  var b = textBox(el);
  if (b) elements.push({key: key(el), box: b, text: own.slice(0, 100)});
}
var masked = [];
var marked = function (list) { for (var i = 0; i < list.length && masked.length < 100; i++) { var b = box(list[i]); if (b) masked.push(b); } };
try { marked(document.querySelectorAll('[data-smoke-mask]')); } catch (e) {}
mask.forEach(function (selector) { try { marked(document.querySelectorAll(selector)); } catch (e) {} });
return JSON.stringify({width: vw, elements: elements, masked: masked});)JS";

constexpr const char* kUnfreeze = R"JS(var s = document.getElementById('__smoke_still'); if (s) s.remove(); return true;)JS";

PixelBox scaled_box(const Json& b, double scale) {
    if (!b.is_array() || b.size() != 4) return {};
    double v[4];
    for (std::size_t i = 0; i < 4; ++i) v[i] = b[i].is_number() ? b[i].get<double>() * scale : 0;
    const int x = static_cast<int>(std::floor(v[0])), y = static_cast<int>(std::floor(v[1]));
    return {x, y, static_cast<int>(std::ceil(v[0] + v[2])) - x, static_cast<int>(std::ceil(v[1] + v[3])) - y};
}

// What the browser gives of a picture: the page's own account of itself and the screenshot, still in
// Base64. Empty where the page gives none (gone, no document, a screenshot refused).
struct Shot {
    Json facts;
    std::string base64;
};

// Takes the screenshot with the page still; with `unfreeze`, lets it move again after.
Shot take_shot(Browser& session, const std::vector<std::string>& mask, bool unfreeze) {
    Shot shot;
    try {
        shot.facts = parse_json(session.execute_script(kPictureFacts, to_plain_text(Json::array({Json(mask)}))));
        if (shot.facts.is_string()) shot.facts = parse_json(shot.facts.get<std::string>());
        if (shot.facts.is_object()) shot.base64 = session.screenshot_base64();
    } catch (const std::exception&) {
        shot = Shot{};
    }
    if (unfreeze) {
        try {
            session.execute_script(kUnfreeze, "[]");
        } catch (const std::exception&) {
        }
    }
    return shot;
}

// The picture as the history keeps it, made from a shot without the browser; nullopt where there is none.
std::optional<PictureSeen> develop(const Shot& shot, std::string label, std::optional<int> step) {
    if (!shot.facts.is_object() || shot.base64.empty()) return std::nullopt;
    try {
        PictureSeen seen;
        seen.label = std::move(label);
        seen.step = step;
        const Json& facts = shot.facts;
        Picture screen = decode_png(base64_decode(shot.base64));
        const Json* width = member(facts, "width");
        const double css_width = width && width->is_number() ? width->get<double>() : 0;
        // CSS pixels to the screenshot's, then to the kept picture's.
        double scale = css_width > 0 ? screen.width / css_width : 1.0;
        Picture kept = scaled_to_width(screen);
        if (kept.width != screen.width) scale *= static_cast<double>(kept.width) / screen.width;
        if (const Json* elements = member(facts, "elements"); elements && elements->is_array())
            for (const Json& e : *elements)
                if (const Json* b = e.is_object() ? member(e, "box") : nullptr)
                    seen.elements.push_back({text_or(e, "key", ""), scaled_box(*b, scale), text_or(e, "text", "")});
        if (const Json* masked = member(facts, "masked"); masked && masked->is_array())
            for (const Json& b : *masked) seen.masked.push_back(scaled_box(b, scale));
        seen.png = encode_png(kept);
        return seen;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string inject_axe_script() {
    return std::string("if (!window.axe && /^https?:$/.test(location.protocol)) {\n") + axe_source() +
           "\n}\nreturn !!window.axe;";
}

const std::string& read_page_script() {
    static const std::string script = [] {
        std::string text = kReadPage;
        for (const auto& [mark, part] : {std::pair<std::string, std::string>{"%OBSERVER%", kObserver},
                                         std::pair<std::string, std::string>{"%FACTS%", page_facts_script()}})
            text.replace(text.find(mark), mark.size(), part);
        return text;
    }();
    return script;
}

// axe-core's source packed once for all the pages of the process.
const std::string& packed_axe() {
    static const std::string packed = base64_encode(gzip(axe_source()));
    return packed;
}

// axe-core's critical and serious violations on the current page: null where it cannot run there (a
// policy, a page gone, no http(s) document).
Json axe_violations(Browser& session) {
    std::string state;
    try {
        state = session.execute_async_script(kUnpackAxe, to_plain_text(Json::array({packed_axe()})));
    } catch (const WebDriverError& e) {
        if (e.name() == "invalid session id") throw;
    }
    if (state == "\"present\"" || state == "\"unpacked\"") {
        Json found = parse_json(session.execute_async_script(kRunAxe, "[]"));
        if (!found.is_string()) return found;
    }
    // The page could not unpack it, or lost it: the source goes whole.
    if (session.execute_script(inject_axe_script(), "[]") != "true") return Json();
    Json found = parse_json(session.execute_async_script(kRunAxe, "[]"));
    return found.is_string() ? Json() : found;
}

std::optional<double> number_of(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

// "http://host:port" of an address; "" when it has none.
std::string origin_of_page(const std::string& url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return "";
    return url.substr(0, url.find('/', scheme + 3));
}

std::string path_of(const std::string& url) {
    std::string normal = normalised_address(url);
    const std::size_t scheme = normal.find("://");
    if (scheme == std::string::npos) return normal;
    const std::size_t path = normal.find('/', scheme + 3);
    return path == std::string::npos ? "/" : normal.substr(path);
}

}  // namespace

struct PageWatch::State {
    mutable std::mutex mutex;
    PagesSeen seen;
    std::vector<std::string> mask;

    std::vector<std::string> mask_selectors() const {
        std::lock_guard lock(mutex);
        return mask;
    }
    void keep(std::optional<PictureSeen> picture) {
        if (!picture) return;
        std::lock_guard lock(mutex);
        seen.pictures.push_back(std::move(*picture));
    }
};

namespace {

class WatchingBrowser final : public ForwardingBrowser {
public:
    WatchingBrowser(std::unique_ptr<Browser> inner, std::shared_ptr<PageWatch::State> state)
        : ForwardingBrowser(std::move(inner)), state_(std::move(state)) {
        // Where it cannot be registered, the read installs it late: buffered entries still count.
        try {
            inner_browser().add_script_to_new_documents(kObserver);
        } catch (const std::exception&) {
        }
    }

    void open(std::string_view url) override {
        leave_page();
        inner_browser().open(url);
    }
    std::vector<ConsoleEntry> console_log(std::string_view kind) override {
        auto entries = inner_browser().console_log(kind);
        if (kind == "browser") keep(entries);
        return entries;
    }
    void quit() override {
        if (!quit_) {
            quit_ = true;
            // The vitals are read before the picture, so its painting is not the page's blocking time.
            leave_page();
            // The page is not unfrozen: the session ends. The picture is made while the browser closes.
            const Shot shot = take_shot(inner_browser(), state_->mask_selectors(), /*unfreeze=*/false);
            std::optional<PictureSeen> picture;
            std::thread developing;
            try {
                developing = std::thread([&shot, &picture] { picture = develop(shot, "end", std::nullopt); });
            } catch (const std::system_error&) {
                picture = develop(shot, "end", std::nullopt);
            }
            std::exception_ptr failed;
            try {
                inner_browser().quit();
            } catch (...) {
                failed = std::current_exception();
            }
            if (developing.joinable()) developing.join();
            state_->keep(std::move(picture));
            if (failed) std::rethrow_exception(failed);
            return;
        }
        inner_browser().quit();
    }

private:
    Browser& inner_browser() { return inner(); }

    void keep(const std::vector<ConsoleEntry>& entries) {
        for (const ConsoleEntry& e : entries)
            if (e.level == "SEVERE") console_.push_back(e);
    }

    // What the page about to be left showed. A page that cannot tell (gone, no script) gives what
    // it can; the run goes on either way.
    void leave_page() {
        try {
            keep(inner_browser().console_log("browser"));
        } catch (const std::exception&) {
        }
        Json vitals;
        PageFacts facts;
        bool have_facts = false;
        try {
            vitals = parse_json(inner_browser().execute_async_script(read_page_script(), "[]"));
        } catch (const std::exception&) {
        }
        if (const Json* read = vitals.is_object() ? member(vitals, "facts") : nullptr; read && read->is_object()) {
            try {
                facts = PageFacts::from_json(*read);
                have_facts = true;
            } catch (const std::exception&) {
            }
        }
        const std::string page = vitals.is_object() ? path_of(text_or(vitals, "url", "")) : std::string();
        Json violations;
        // Once per page of the run: a plan that comes back to a page does not pay for it again.
        if (vitals.is_object() && checked_.insert(page).second) {
            try {
                violations = axe_violations(inner_browser());
            } catch (const std::exception&) {
                // A page that will not run it (a policy, a page gone) has no violations to tell.
            }
        }
        std::lock_guard lock(state_->mutex);
        PagesSeen& seen = state_->seen;
        if (vitals.is_object())
            seen.pages.push_back({page, number_of(vitals, "lcp"), number_of(vitals, "cls"), number_of(vitals, "tbt")});
        // The page's own origin is left out of what is compared, so the runs of a plan against its demo
        // site and against a deployment's test address share one history.
        const std::string origin = have_facts ? facts.origin : origin_of_page(text_or(vitals, "url", ""));
        auto own = [&origin](const std::string& text) {
            return origin.empty() ? text : text::replace_all(text, origin, "");
        };
        for (const ConsoleEntry& e : console_) {
            if (is_failed_load(e) || is_missing_favicon(e)) continue;
            // Masked before it is normalised, so a secret made of digits is not left half shown.
            seen.console.push_back({normalised_message(secret_mask().apply(own(e.message))), e.message, page});
        }
        if (have_facts) {
            for (const RequestFailure& f : failed_requests(facts, console_)) {
                const std::string url = f.url.starts_with(origin + "/") ? f.url.substr(origin.size()) : f.url;
                seen.requests.push_back({failed_request_key(f.method, url, f.status), f.description, page});
            }
        }
        if (violations.is_array()) {
            for (const Json& v : violations) {
                const std::string rule = text_or(v, "id", "");
                const long long count = int_or(v, "count", 0);
                seen.violations.push_back({rule + " " + page,
                                           text_or(v, "help", "") + " (" + rule + ", " + text_or(v, "impact", "") + ") on " +
                                               page + ": " + std::to_string(count) + " element" + (count == 1 ? "" : "s") +
                                               ", first " + text_or(v, "first", ""),
                                           page});
            }
        }
        console_.clear();
    }

    std::shared_ptr<PageWatch::State> state_;
    std::vector<ConsoleEntry> console_;
    std::set<std::string> checked_;  // pages axe-core has run on
    bool quit_ = false;
};

}  // namespace

PageWatch::PageWatch() : state_(std::make_shared<State>()) {}

BrowserFactory PageWatch::watch(BrowserFactory inner) const {
    return [inner = std::move(inner), state = state_](bool headless, const StopToken& stop) -> std::unique_ptr<Browser> {
        return std::make_unique<WatchingBrowser>(inner(headless, stop), state);
    };
}

void PageWatch::mask(std::vector<std::string> selectors) const {
    std::lock_guard lock(state_->mutex);
    state_->mask = std::move(selectors);
}

std::function<void(int step, Browser& session)> PageWatch::picture_hook() const {
    return [state = state_](int step, Browser& session) {
        state->keep(develop(take_shot(session, state->mask_selectors(), /*unfreeze=*/true), "step " + std::to_string(step), step));
    };
}

PagesSeen PageWatch::seen() const {
    std::lock_guard lock(state_->mutex);
    return state_->seen;
}

const char* web_vitals_observer_script() { return kObserver; }

}  // namespace smoke
