#include "services/browser/page_settle.hpp"

#include <algorithm>
#include <string>

#include "core/json.hpp"
#include "core/log.hpp"

namespace smoke {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Counts fetch/XHR in flight (by the wait that was current when each began) and notes the time of
// the last DOM change; a request's start and end count as changes too. Style attribute changes are
// left out: animations write them every frame, while content appears through nodes, text, classes
// and other attributes. Clocks are the page's time origin plus its monotonic time, so marks compare
// across documents.
constexpr const char* kWatcher = R"JS((function () {
  if (window.__smokeSettle) return;
  var clock = function () { return performance.timeOrigin + performance.now(); };
  var w = {pending: 0, epoch: 0, open: {}, last: clock(), requests: [], failed: []};
  try {
    Object.defineProperty(window, '__smokeSettle', {value: w, configurable: true});
  } catch (e) {
    window.__smokeSettle = w;
  }
  var touch = function () { w.last = clock(); };
  var begin = function () {
    var e = w.epoch;
    w.pending++;
    w.open[e] = (w.open[e] || 0) + 1;
    touch();
    return e;
  };
  var end = function (e) { w.pending--; w.open[e]--; touch(); };
  var absolute = function (u) { try { return new URL(u, document.baseURI).href; } catch (x) { return String(u); } };
  var note = function (method, url) {
    var r = {method: String(method || 'GET').toUpperCase(), url: absolute(url), status: null, error: ''};
    if (w.requests.length < 500) w.requests.push(r);
    return r;
  };
  try {
    new MutationObserver(function (records) {
      for (var i = 0; i < records.length; i++) {
        if (records[i].type !== 'attributes' || records[i].attributeName !== 'style') { touch(); return; }
      }
    }).observe(document, {childList: true, subtree: true, characterData: true, attributes: true});
  } catch (x) {}
  // Scripts, stylesheets and images that fail; the console does not tell of other origins' ones.
  try {
    window.addEventListener('error', function (event) {
      var t = event.target;
      if (!t || t === window || !t.tagName) return;
      var url = typeof t.currentSrc === 'string' && t.currentSrc ? t.currentSrc
              : typeof t.src === 'string' && t.src ? t.src : typeof t.href === 'string' ? t.href : '';
      if (url && w.failed.length < 100) w.failed.push({url: url, tag: t.tagName.toLowerCase()});
    }, true);
  } catch (x) {}
  if (typeof window.fetch === 'function') {
    var fetch0 = window.fetch;
    window.fetch = function (input, init) {
      var asked = input && typeof input === 'object';
      var r = note((init && init.method) || (asked && input.method) || 'GET', asked && 'url' in input ? input.url : input);
      var e = begin();
      var p;
      try {
        p = fetch0.apply(this, arguments);
      } catch (x) {
        r.status = 0; r.error = 'failed'; end(e);
        throw x;
      }
      // An opaque answer (no-cors) hides its status: neither success nor failure is known.
      p.then(function (response) { r.status = response.status; r.opaque = response.type === 'opaque'; end(e); },
             function (x) { r.status = 0; r.error = x && x.name === 'AbortError' ? 'aborted' : 'failed'; end(e); });
      return p;
    };
  }
  if (typeof window.XMLHttpRequest === 'function') {
    var proto = XMLHttpRequest.prototype, open0 = proto.open, send0 = proto.send;
    proto.open = function (method, url) {
      this.__smokeRequest = [method, url];
      return open0.apply(this, arguments);
    };
    proto.send = function () {
      var xhr = this, asked = xhr.__smokeRequest || ['GET', ''];
      var r = note(asked[0], asked[1]);
      var e = begin(), done = false, aborted = false;
      var finish = function () {
        if (done) return;
        done = true;
        r.status = xhr.status;
        if (!xhr.status) r.error = aborted ? 'aborted' : 'failed';
        end(e);
      };
      xhr.addEventListener('abort', function () { aborted = true; });
      xhr.addEventListener('loadend', finish);
      try {
        return send0.apply(this, arguments);
      } catch (x) {
        finish();
        throw x;
      }
    };
  }
})();
)JS";

// Arguments: quiet ms, cap ms, only requests begun since the previous wait, a mark the DOM must have
// changed after (or null), end at once when nothing was set going. Ends the previous wait's epoch
// when it resolves, and notes when, so the next wait knows what happened since.
constexpr const char* kWaitHead = R"JS(var done = arguments[arguments.length - 1];
var quiet = arguments[0], cap = arguments[1], onlyNew = arguments[2], after = arguments[3], idleEnds = arguments[4];
var late = !window.__smokeSettle;
)JS";

// "Set going": the document is still loading, a counted request is in flight, or the DOM changed
// (a request's start and end count as changes) since the previous wait in this document ended or,
// in a document no wait has seen yet, since its load event. Where nothing is, one animation frame and
// a timer turn later is looked again, so that work a handler deferred a little is seen; still nothing
// ends the wait as idle.
constexpr const char* kWaitTail = R"JS(
var w = window.__smokeSettle;
var clock = function () { return performance.timeOrigin + performance.now(); };
var start = clock();
var ended = false;
var pendingNow = function () { return onlyNew ? (w.open[w.epoch] || 0) : w.pending; };
var finish = function (end, pending) {
  if (ended) return;
  ended = true;
  w.epoch++;
  w.since = clock();
  done({end: end, mark: w.since, late: late, pending: pending});
};
var tick = function () {
  var now = clock();
  var pending = pendingNow();
  var calm = now - w.last;
  var changed = after === null || w.last > after;
  var ready = document.readyState === 'complete' && pending === 0 && changed;
  if (ready && calm >= quiet) return finish('quiet', pending);
  if (now - start >= cap) return finish('cap', pending);
  var next = ready ? quiet - calm : 25;
  setTimeout(tick, Math.max(1, Math.min(next, 25, cap - (now - start))));
};
var since = function () {
  if (typeof w.since === 'number') return w.since;
  var entries = performance.getEntriesByType ? performance.getEntriesByType('navigation') : [];
  return entries.length && entries[0].loadEventEnd > 0 ? performance.timeOrigin + entries[0].loadEventEnd : null;
};
var setGoing = function () {
  var s = since();
  return late || s === null || document.readyState !== 'complete' || pendingNow() > 0 || w.last > s;
};
if (idleEnds && !setGoing()) {
  var looked = false;
  var look = function () {
    if (looked) return;
    looked = true;
    if (setGoing()) tick(); else finish('idle', 0);
  };
  // A hidden page gets no frames: the timer looks instead.
  var fallback = setTimeout(look, 50);
  requestAnimationFrame(function () { setTimeout(function () { clearTimeout(fallback); look(); }, 0); });
} else {
  tick();
}
)JS";

const std::string& wait_script() {
    static const std::string script = std::string(kWaitHead) + "if (late) " + kWatcher + kWaitTail;
    return script;
}

// The document went away under the script: a navigation, after which the wait goes on in the new one.
// ChromeDriver tells it as a script time-out at once (the wait's own cap is far below the session's
// script limit), older drivers as a JavaScript error.
bool document_replaced(const WebDriverError& e) {
    const std::string message = e.what();
    return e.name() == "script timeout" ||
           (e.name() == "javascript error" &&
            (message.find("unloaded") != std::string::npos || message.find("navigat") != std::string::npos));
}

// A page that keeps navigating is waited for in this many documents at most, then as it stands.
constexpr int kMaxDocuments = 10;

bool session_gone(const WebDriverError& e) { return e.name() == "invalid session id"; }

// Refusals that will be the same on every try: this browser runs no scripts.
bool cannot_script(const WebDriverError& e) {
    return e.name() == "unsupported operation" || e.name() == "unknown command" || e.name() == "unknown method";
}

log::Logger& settle_log() { return log::get("smoke-test.browser"); }

}  // namespace

const char* settle_watcher_source() { return kWatcher; }

bool PageSettle::prepare() {
    registered_ = browser_.add_script_to_new_documents(kWatcher);
    return registered_;
}

SettleOutcome PageSettle::wait(const SettleLimits& limits) {
    const auto started = Clock::now();
    const auto deadline = started + limits.cap;
    SettleOutcome outcome;
    auto pause = [&] {
        if (!wait_unless_stopped(stop_, limits.fixed_pause)) throw StoppedError("the page wait was stopped");
        outcome.end = SettleEnd::fixed_pause;
        outcome.waited = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
        return outcome;
    };
    if (no_scripts_) return pause();
    // A navigation under the wait moves it to the new document; a page that keeps navigating ends at the cap.
    for (int document = 1;; ++document) {
        const auto left = std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
        Json args = Json::array({limits.quiet.count(), left.count(), limits.only_new_requests,
                                 limits.changed_after ? Json(*limits.changed_after) : Json(),
                                 limits.idle_ends_at_once});
        try {
            const Json answer = parse_json(browser_.execute_async_script(wait_script(), to_plain_text(args)));
            const std::string end = text_or(answer, "end", "");
            outcome.end = end == "quiet" ? SettleEnd::quiet : end == "idle" ? SettleEnd::idle : SettleEnd::cap;
            if (const Json* mark = member(answer, "mark"); mark && mark->is_number()) outcome.mark = mark->get<double>();
            if (const Json* late = member(answer, "late"); late && late->is_boolean())
                outcome.installed_late = outcome.installed_late || late->get<bool>();
            outcome.pending = static_cast<int>(int_or(answer, "pending", 0));
            outcome.waited = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
            return outcome;
        } catch (const WebDriverError& e) {
            if (stop_.stop_requested()) throw StoppedError("the page wait was stopped");
            if (session_gone(e)) throw;
            if (document_replaced(e)) {
                if (Clock::now() >= deadline || document >= kMaxDocuments) {
                    outcome.end = SettleEnd::cap;
                    outcome.waited = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
                    return outcome;
                }
                continue;
            }
            if (cannot_script(e)) no_scripts_ = true;
            settle_log().debug(std::string("No settle script in this page (") + e.what() + "); a fixed pause instead");
            return pause();
        } catch (const JsonError&) {
            // An answer that is not the watcher's: the page replaced something the script relies on.
            return pause();
        }
    }
}

}  // namespace smoke
