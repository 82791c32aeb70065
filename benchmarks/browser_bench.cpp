// Figures for the browser automation, printed, never asserted:
//  - one WebDriver command round trip (title()),
//  - a session start (create_driver) and its quit,
//  - wait latency: from the moment a page makes an element appear (or become clickable) to the moment
//    wait_for_element returns. The page stamps the moment with Date.now() and the agent reads
//    std::chrono::system_clock when the wait returns; both are the host's wall clock, so the two
//    readings compare directly (to the millisecond).
// Usage: browser_bench [starts=3] [round_trips=200] [waits=20]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "services/browser/browser_session.hpp"
#include "testing/fake_http_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The empty data: icon keeps the browser from asking the server for a favicon of its own during
// the timings. The paragraph with id p is what the find loop in main looks up.
const char* kPage = R"(<!doctype html><html><head><title>Bench</title><link rel="icon" href="data:,"></head>
<body><p id="p">bench</p></body></html>)";

// ?delay=<ms>&kind=present|clickable
const char* kLate = R"(<!doctype html><html><head><title>Late</title><link rel="icon" href="data:,"></head><body>
<button id="btn" disabled>off</button>
<script>
var q = new URLSearchParams(location.search);
var delay = Number(q.get('delay')) || 250;
setTimeout(function () {
  if (q.get('kind') === 'clickable') {
    var b = document.getElementById('btn');
    b.disabled = false;
    b.textContent = String(Date.now());
  } else {
    var e = document.createElement('div');
    e.id = 'late';
    e.textContent = String(Date.now());
    document.body.appendChild(e);
  }
}, delay);
</script></body></html>)";

// Runs on the steady clock, so a correction of the system time during a run cannot distort an
// interval.
double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Keeps the fraction of a millisecond, while Date.now() gives whole ones, so a latency computed
// from the two can read up to 1 ms too long.
double wall_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Stays all zero when there are no samples; n tells such a row from a measured one.
struct Stats {
    double min = 0, median = 0, p90 = 0, max = 0;
    std::size_t n = 0;
};

// Takes its own copy because it sorts. The empty case has to leave before front() and back(),
// which need at least one value.
Stats stats(std::vector<double> v) {
    Stats s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.n = v.size();
    s.min = v.front();
    s.max = v.back();
    s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    // Picks an actual sample, without interpolation: 20 samples give index 18, the second largest,
    // while 3 give index 2, which is also the maximum.
    s.p90 = v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * 0.9))];
    return s;
}

// The column widths here have to match those of the heading that main prints.
void row(const char* what, const Stats& s, const char* note = "") {
    std::printf("| %-34s | %5zu | %9.2f | %9.2f | %9.2f | %9.2f | %s\n", what, s.n, s.min, s.median, s.p90, s.max,
                note);
}

// The fallback serves only an absent argument. Text that is no number becomes 0 in atoi and is
// then raised to 1, as are 0 and negative counts.
int arg(int argc, char** argv, int i, int fallback) {
    return argc > i ? std::max(1, std::atoi(argv[i])) : fallback;
}

// kind, condition and selector belong together: "present" adds #late, "clickable" enables #btn.
// The caller passes an open session, which is left on the last page loaded.
std::vector<double> wait_latencies(smoke::BrowserSession& session, const std::string& base, const char* kind,
                                   smoke::WaitFor condition, const char* selector, int count) {
    std::vector<double> out;
    for (int i = 0; i < count; ++i) {
        // Vary the moment so it does not fall into step with the polling.
        int delay = 200 + (i * 37) % 100;
        // The delays go 200, 237, 274, 211 and stay below 300 ms. Each load starts a new document,
        // so the element of the round before cannot satisfy the wait.
        session.open(base + "/late?delay=" + std::to_string(delay) + "&kind=" + kind);
        smoke::Element e = session.wait_for_element(smoke::By::css_selector, selector, seconds(10), condition);
        // Read before e.text(), which is a further command to the browser and would otherwise be
        // counted as latency.
        double returned = wall_ms();
        // The element's text is the page's stamp. For the button, the script enables it and
        // replaces "off" within one timer callback, so it is never seen enabled without a stamp.
        double appeared = std::atof(e.text().c_str());
        out.push_back(returned - appeared);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int starts = arg(argc, argv, 1, 3);
    int round_trips = arg(argc, argv, 2, 200);
    int waits = arg(argc, argv, 3, 20);

    // Declared outside the try block so that it outlives the sessions that load its pages.
    smoke::testing::FakeHttpServer server;
    server.route("GET", "/page", smoke::testing::html_reply(kPage));
    server.route("GET", "/late", smoke::testing::html_reply(kLate));
    const std::string base = server.base_url();

    try {
        std::vector<double> start_ms, quit_ms;
        for (int i = 0; i < starts; ++i) {
            auto t0 = Clock::now();
            // Each round has a session of its own, ended before the next begins, so starts do not
            // overlap.
            smoke::BrowserSession s = smoke::create_driver(true);
            start_ms.push_back(ms_since(t0));
            auto t1 = Clock::now();
            s.quit();
            quit_ms.push_back(ms_since(t1));
        }

        // One further session serves all remaining measurements; its start is not among the
        // samples.
        smoke::BrowserSession session = smoke::create_driver(true);
        session.set_page_load_timeout(seconds(30));
        session.open(base + "/page");
        for (int i = 0; i < 10; ++i) session.title();  // warm the connection and the page
        std::vector<double> rt_ms;
        for (int i = 0; i < round_trips; ++i) {
            auto t0 = Clock::now();
            session.title();
            rt_ms.push_back(ms_since(t0));
        }
        std::vector<double> find_ms;
        // A quarter of the round trips: 200 give 50 lookups, but fewer than 4 give none and a row
        // of zeros. It must run before the waits, which navigate away from the page holding #p.
        for (int i = 0; i < round_trips / 4; ++i) {
            auto t0 = Clock::now();
            session.find_element(smoke::By::css_selector, "#p");
            find_ms.push_back(ms_since(t0));
        }

        auto present = wait_latencies(session, base, "present", smoke::WaitFor::present, "#late", waits);
        auto clickable = wait_latencies(session, base, "clickable", smoke::WaitFor::clickable, "#btn", waits);
        session.quit();

        // Printing starts only after the last measurement, so an exception on the way leaves no
        // partial table.
        std::printf("browser automation, headless Chromium over ChromeDriver (times in ms)\n\n");
        std::printf("| %-34s | %5s | %9s | %9s | %9s | %9s |\n", "measure", "n", "min", "median", "p90", "max");
        // Each run of dashes is its column's width plus the two spaces around it, hence 36 for the
        // 34 characters of the first.
        std::printf("|%s|-------|-----------|-----------|-----------|-----------|\n", std::string(36, '-').c_str());
        row("session start (create_driver)", stats(start_ms));
        row("session quit", stats(quit_ms));
        row("command round trip (title)", stats(rt_ms));
        row("find element (css)", stats(find_ms));
        // The target is only a note in the row; a slower figure does not change the exit status.
        row("wait latency, present", stats(present), "target < 60");
        row("wait latency, clickable", stats(clickable), "target < 60");
        std::printf("\nwait latency: page stamps Date.now() when the element appears; the agent reads the\n"
                    "system clock when the wait returns (same wall clock, 1 ms resolution). Waits poll every 20 ms.\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "browser_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
