#pragma once
// An orders dashboard of our own with releases, for what a run's history must tell apart. Every release
// shows live data: orders with fresh ids and totals, a clock and a rotating tip, different on every
// load, and logs a console error naming a fresh order id and session id. Each release but `good` adds
// one regression and still passes every step of release_plan():
//   console_error       an uncaught exception after load
//   failed_request      a fetch the page makes answers 404
//   slower              the refresh answer comes 2.5 s later: step 4, which waits for it, takes about 2 s
//                       longer (the click's settle wait takes the first half second)
//   lost_stylesheet     the stylesheet of another origin (its CDN, which draws the title bar) answers 404
//   layout_shift        a banner shifts the page 300 ms after its first paint
//   unnamed_form        the search field and its button lose their accessible names
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>
#include <string>

#include "core/json.hpp"
#include "testing/fake_http_server.hpp"

namespace smoke::testing {

enum class Release { good, console_error, failed_request, slower, lost_stylesheet, layout_shift, unnamed_form };

inline const char* release_name(Release r) {
    switch (r) {
        case Release::good: return "good";
        case Release::console_error: return "console_error";
        case Release::failed_request: return "failed_request";
        case Release::slower: return "slower";
        case Release::lost_stylesheet: return "lost_stylesheet";
        case Release::layout_shift: return "layout_shift";
        case Release::unnamed_form: return "unnamed_form";
    }
    return "";
}

class ReleaseApp {
public:
    ReleaseApp() {
        app_.route("GET", "/", [this](const RecordedRequest&) { return html_reply(page()); });
        app_.route("GET", "/api/orders", [this](const RecordedRequest&) { return json_reply(orders()); });
        app_.route("GET", "/api/refresh", [this](const RecordedRequest&) {
            Reply r = json_reply(R"({"count": )" + std::to_string(number(3, 40)) + "}");
            if (release == Release::slower) r.delay = std::chrono::milliseconds(2500);
            return r;
        });
        app_.route("GET", "/api/badge", [this](const RecordedRequest&) {
            return release == Release::failed_request ? json_reply(R"({"detail":"gone"})", 404) : json_reply("{}");
        });
        cdn_.route("GET", "/style.css", [this](const RecordedRequest&) {
            if (release == Release::lost_stylesheet) return text_reply("not here", 404);
            Reply r = text_reply("body { font-family: sans-serif; margin: 0; } main { padding: 16px; min-height: 900px; } "
                                 "h1 { background: #1d3557; color: #fff; margin: -16px -16px 16px; padding: 24px 16px; }");
            r.content_type = "text/css";
            return r;
        });
    }

    std::string base_url() const { return app_.base_url(); }
    // The origin of its stylesheet, another origin than the app's.
    std::string cdn_url() const { return cdn_.base_url(); }
    FakeHttpServer& server() { return app_; }

    std::atomic<Release> release{Release::good};
    // The console error with live ids that every release logs; a generic smoke test fails on it.
    std::atomic<bool> live_console_error{true};

private:
    int number(int low, int high) {
        std::lock_guard lock(mutex_);
        return std::uniform_int_distribution<int>(low, high)(random_);
    }
    std::string hex(int digits) {
        std::string out;
        for (int i = 0; i < digits; ++i) out += "0123456789abcdef"[number(0, 15)];
        return out;
    }
    std::string uuid() { return hex(8) + "-" + hex(4) + "-4" + hex(3) + "-a" + hex(3) + "-" + hex(12); }

    std::string orders() {
        Json list = Json::array();
        const int count = number(3, 7);
        for (int i = 0; i < count; ++i)
            list.push_back(Json{{"id", number(1000, 99999)}, {"ref", uuid()}, {"total", number(5, 900)}});
        return to_line_text(list);
    }

    std::string page() {
        static const char* tips[] = {"Press R to refresh.", "Orders older than a week are archived.",
                                     "Totals include tax.", "Click an order to see its items, its customer and the notes left with it."};
        const Release r = release.load();
        const std::time_t now = std::time(nullptr);
        char clock[16];
        std::strftime(clock, sizeof clock, "%H:%M:%S", std::gmtime(&now));
        const bool unnamed = r == Release::unnamed_form;
        std::string html = R"(<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Orders</title>
<link rel="icon" href="data:,"><link rel="stylesheet" href=")" + cdn_.base_url() + R"(/style.css"></head>
<body><main><h1>Orders</h1>
<p id="clock">Server time )" + std::string(clock) + R"(</p>
<p id="tip">Tip: )" + tips[number(0, 3)] + R"(</p>
<ul id="orders"></ul>
<button id="refresh" type="button">Refresh</button>
<p id="status" role="status"></p>
<form id="search" onsubmit="return false">)" +
                           (unnamed ? std::string(R"(<input id="q"><button type="submit"></button>)")
                                    : std::string(R"(<label for="q">Search orders</label><input id="q"><button type="submit">Search</button>)")) +
                           R"(</form></main>
<script>
)" + (live_console_error ? "console.error('Order " + std::to_string(number(1000, 99999)) + " is slow to load (session " + uuid() + ")');\n" : std::string()) + R"(fetch('/api/orders?at=' + Date.now()).then(function (r) { return r.json(); }).then(function (list) {
  var ul = document.getElementById('orders');
  list.forEach(function (o) { var li = document.createElement('li'); li.textContent = 'Order ' + o.id + ': ' + o.total + ' EUR'; ul.appendChild(li); });
});
setInterval(function () { document.getElementById('clock').textContent = 'Browser time ' + new Date().toISOString(); }, 250);
fetch('/api/badge').then(function () {}, function () {});
document.getElementById('refresh').addEventListener('click', function () {
  fetch('/api/refresh').then(function (r) { return r.json(); }).then(function (j) {
    document.getElementById('status').textContent = 'Updated ' + j.count + ' orders';
  });
});
)";
        if (r == Release::console_error)
            html += "setTimeout(function () { throw new TypeError('Cannot read the order total of ' + Date.now()); }, 50);\n";
        if (r == Release::layout_shift)
            // 300 ms after the page was first painted: on a starved machine a banner that came before the
            // first paint would shift nothing.
            html += R"(requestAnimationFrame(function () { requestAnimationFrame(function () { setTimeout(function () {
  var b = document.createElement('div'); b.textContent = 'Our summer sale is on!';
  b.style.cssText = 'height:400px;background:#fc0;font-size:40px'; document.body.insertBefore(b, document.body.firstChild);
}, 300); }); });
)";
        html += "</script></body></html>";
        return html;
    }

    FakeHttpServer app_;
    FakeHttpServer cdn_;
    std::mutex mutex_;
    std::mt19937 random_{std::random_device{}()};
};

// A plan of the dashboard: it opens, its orders show, a refresh says so. Every release passes it.
inline std::string release_plan(const std::string& base_url) {
    return R"({"name": "Orders dashboard", "base_url": ")" + base_url + R"(", "steps": [
  {"action": "navigate", "url": "/", "description": "Open the dashboard"},
  {"action": "assert", "selector": "#orders li", "check": "visible", "description": "Orders show"},
  {"action": "click", "selector": "#refresh", "description": "Refresh the orders"},
  {"action": "assert", "selector": "#status", "check": "text", "value": "Updated", "description": "The refresh is confirmed"},
  {"action": "type", "selector": "#q", "value": "4711", "description": "Search an order"}
]})";
}

}  // namespace smoke::testing
