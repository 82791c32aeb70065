// The page settle watcher in a real headless Chromium, against pages served on 127.0.0.1 that answer
// late, keep changing, navigate away or never finish. One session serves every case.
#include "services/browser/page_settle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "core/json.hpp"
#include "services/browser/browser_session.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/process_probe.hpp"
#include "testing/relay_browser.hpp"

namespace smoke {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::html_reply;
using testing::Reply;

using testing::RelayBrowser;

// The title and body go in unescaped, so callers can pass markup and scripts. The empty data: icon
// gives the browser nothing to fetch, where a page without an icon link would have it ask the
// server for /favicon.ico, an extra request during the waits.
std::string page(std::string_view title, std::string_view body) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + std::string(title) +
           "</title><link rel=\"icon\" href=\"data:,\"></head><body>" + std::string(body) + "</body></html>";
}

// The server, the session and the registration flag are static and built once, so a test finds the
// session on whatever page the test before left open. Tests that depend on a page's state
// therefore open that page first, and each wraps the browser in its own RelayBrowser and
// PageSettle, so that command counts start from zero.
class PageSettleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Called before the driver is started, since TearDownTestSuite later looks for processes
        // that are still running.
        testing::adopt_orphans();
        server_ = std::make_unique<testing::FakeHttpServer>();
        auto& s = *server_;
        Reply slow = testing::text_reply("arrived");
        // Longer than the 300 ms quiet span of limits(): a wait that overlooked a request in
        // flight would end while #out still reads "Loading…".
        slow.delay = milliseconds(800);
        s.route("GET", "/api/slow", slow);
        Reply hang = testing::text_reply("late");
        // Longer than the largest cap used here, 5 s, so this request is still out whenever a wait
        // on its page ends.
        hang.delay = seconds(60);
        s.route("GET", "/api/hang", hang);

        s.route("GET", "/quiet", html_reply(page("Quiet", "<h1>Quiet</h1><p id=\"out\">static</p>")));
        s.route("GET", "/slow-fetch", html_reply(page("Slow", R"(<p id="out">Loading…</p>
<script>fetch('/api/slow').then(function (r) { return r.text(); }).then(function (t) {
  document.getElementById('out').textContent = t;
});</script>)")));
        s.route("GET", "/slow-xhr", html_reply(page("Slow XHR", R"(<p id="out">Loading…</p>
<script>var x = new XMLHttpRequest(); x.open('GET', '/api/slow');
x.onload = function () { document.getElementById('out').textContent = x.responseText; }; x.send();</script>)")));
        // A text change every 50 ms never leaves 300 ms without a change, so a wait on this page
        // can end only at its cap.
        s.route("GET", "/ticking", html_reply(page("Ticking", R"(<p id="out">0</p>
<script>setInterval(function () { document.getElementById('out').textContent = String(Date.now()); }, 50);</script>)")));
        s.route("GET", "/animated", html_reply(page("Animated", R"(<p id="out">steady</p><div id="bar"></div>
<script>var n = 0; setInterval(function () { document.getElementById('bar').style.width = (n++ % 100) + 'px'; }, 30);</script>)")));
        // A fetch does not hold back the load event, so the page counts as loaded while its
        // request is still unanswered.
        s.route("GET", "/hanging", html_reply(page("Hanging", R"(<p id="out">Loading…</p>
<script>fetch('/api/hang');</script>)")));
        // A long poll begins at once; the button starts a request of its own.
        s.route("GET", "/long-poll", html_reply(page("Long poll", R"(<button id="go">Go</button><p id="out">idle</p>
<script>fetch('/api/hang');
document.getElementById('go').onclick = function () {
  fetch('/api/slow').then(function (r) { return r.text(); }).then(function (t) { document.getElementById('out').textContent = t; });
};</script>)")));
        // 150 ms is less than the quiet span of 300 ms, so the page moves on before a wait could
        // call it settled.
        s.route("GET", "/navigating", html_reply(page("Navigating", R"(<p>Moving on</p>
<script>setTimeout(function () { location.href = '/quiet'; }, 150);</script>)")));
        // 600 ms is well past the quiet span, so a plain wait ends with "Loading…" still shown and
        // the change comes afterwards.
        s.route("GET", "/timer-content", html_reply(page("Timer", R"(<p id="out">Loading…</p>
<script>setTimeout(function () { document.getElementById('out').textContent = 'ready'; }, 600);</script>)")));
        // Each button sets #out in its own way, or not at all.
        s.route("GET", "/buttons", html_reply(page("Buttons", R"(<input id="field"><p id="out">idle</p>
<button id="nothing">Nothing</button><button id="now">Now</button><button id="soon">Soon</button>
<button id="frame">Frame</button><button id="fetch">Fetch</button><button id="later">Later</button>
<script>
var out = function (t) { document.getElementById('out').textContent = t; };
var on = function (id, f) { document.getElementById(id).addEventListener('click', f); };
on('now', function () { out('now'); });
on('soon', function () { setTimeout(function () { out('soon'); }, 0); });
on('frame', function () { requestAnimationFrame(function () { out('frame'); }); });
on('fetch', function () { fetch('/api/slow').then(function (r) { return r.text(); }).then(out); });
on('later', function () { setTimeout(function () { out('later'); }, 400); });
</script>)")));
        // The timer set inside the load handler puts the change just after the load event, where a
        // look taken at load itself would miss it.
        s.route("GET", "/after-load", html_reply(page("After load", R"(<p id="out">loading</p>
<script>window.addEventListener('load', function () {
  setTimeout(function () { document.getElementById('out').textContent = 'loaded'; }, 0);
});</script>)")));

        session_.emplace(create_driver(true));
        session_->set_page_load_timeout(seconds(30));
        // Registration reaches only documents created later, so it comes before the first page is
        // opened. The result is kept for a test of its own.
        registered_ = session_->add_script_to_new_documents(settle_watcher_source());
    }
    // The browser quits before the server it talks to is destroyed, and the process check comes
    // last, when both are gone. The test on session_ covers a set-up that failed before there was
    // a session.
    static void TearDownTestSuite() {
        if (session_) session_->quit();
        session_.reset();
        server_.reset();
        auto left = testing::descendants_after_settling(seconds(10));
        if (!left.empty()) ADD_FAILURE() << "left running:\n" << testing::describe(left);
    }

    static std::string url(std::string_view path) { return server_->base_url() + std::string(path); }
    static std::string out_text() {
        // A page without #out gives null, which cannot be read as a string, so callers need a page
        // that has the element. The /navigating page has none, and its test checks the title
        // instead.
        return parse_json(session_->execute_script("var e = document.getElementById('out'); return e ? e.textContent : null;",
                                                   "[]"))
            .get<std::string>();
    }
    // The page timings above are chosen around these 300 ms: 150 ms falls inside the quiet span,
    // 600 and 800 ms outside it. Changing it can turn the expected outcomes around. Fields not set
    // here keep the defaults of SettleLimits.
    static SettleLimits limits(milliseconds cap) {
        SettleLimits l;
        l.quiet = milliseconds(300);
        l.cap = cap;
        return l;
    }

    static std::unique_ptr<testing::FakeHttpServer> server_;
    static std::optional<BrowserSession> session_;
    static bool registered_;
};
std::unique_ptr<testing::FakeHttpServer> PageSettleTest::server_;
std::optional<BrowserSession> PageSettleTest::session_;
bool PageSettleTest::registered_ = false;

// The next test expects installed_late to be false, which rests on this registration having
// worked.
TEST_F(PageSettleTest, ChromiumRegistersTheWatcherForNewDocuments) { EXPECT_TRUE(registered_); }

TEST_F(PageSettleTest, OneCommandPerWaitEndingWhenThePageHasSettledOrAtTheCap) {
    struct Case {
        const char* path;
        milliseconds cap;
        SettleEnd end;
        // Requests still unanswered when the wait ended. /ticking reaches its cap with 0, because
        // its text and not the network keeps it busy; /hanging reaches it with 1.
        int pending;
        std::string out;  // #out once the wait has ended; "*" for any
    };
    const std::vector<Case> cases = {
        {"/quiet", seconds(5), SettleEnd::quiet, 0, "static"},
        {"/slow-fetch", seconds(5), SettleEnd::quiet, 0, "arrived"},  // the answer came and was shown
        {"/slow-xhr", seconds(5), SettleEnd::quiet, 0, "arrived"},
        {"/animated", seconds(5), SettleEnd::quiet, 0, "steady"},  // style changes are no content changes
        {"/ticking", milliseconds(1000), SettleEnd::cap, 0, "*"},
        {"/hanging", milliseconds(1000), SettleEnd::cap, 1, "Loading…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        RelayBrowser browser(*session_);
        PageSettle settle(browser);
        browser.open(url(c.path));
        SettleOutcome o = settle.wait(limits(c.cap));
        EXPECT_EQ(o.end, c.end);
        EXPECT_EQ(o.pending, c.pending);
        EXPECT_FALSE(o.installed_late);  // there from the document's start
        EXPECT_TRUE(o.mark.has_value());
        // The whole wait is a single script command that answers once the page has settled, not a
        // series of polls from this side.
        EXPECT_EQ(browser.count("async script"), 1);
        // The text of /ticking is a time stamp, so there is no fixed value to compare with.
        if (c.out != "*") EXPECT_EQ(out_text(), c.out);
        if (c.end == SettleEnd::cap) EXPECT_GE(o.waited, c.cap);
    }
}

TEST_F(PageSettleTest, OnlyRequestsStartedSinceThePreviousWaitCountWhenAsked) {
    RelayBrowser browser(*session_);
    PageSettle settle(browser);
    browser.open(url("/long-poll"));
    // The long poll keeps the page busy for a wait that counts every request.
    EXPECT_EQ(settle.wait(limits(milliseconds(800))).end, SettleEnd::cap);
    SettleLimits step = limits(seconds(5));
    // The long poll began before the previous wait, so it no longer counts: this wait ends quiet
    // although that request is still out.
    step.only_new_requests = true;
    EXPECT_EQ(settle.wait(step).end, SettleEnd::quiet);
    // A step's own request is waited for.
    browser.find_element(By::css_selector, "#go").click();
    // The click's fetch began after the previous wait had ended, so it counts as new. Had it been
    // ignored, #out could still read "idle" after 300 ms, as the answer takes 800 ms.
    SettleOutcome o = settle.wait(step);
    EXPECT_EQ(o.end, SettleEnd::quiet);
    EXPECT_EQ(out_text(), "arrived");
    // Three waits, one command each.
    EXPECT_EQ(browser.count("async script"), 3);
}

TEST_F(PageSettleTest, AfterAStepThatSetNothingGoingTheWaitEndsAtOnce) {
    struct Case {
        const char* what;
        const char* path;
        // The step; none: the step opened `path`, else it acts on the page opened and settled before.
        std::function<void(Browser&)> step;
        SettleEnd end;
        const char* out;  // #out once the wait has ended
    };
    auto click = [](const char* selector) {
        // The lambda keeps the pointer and not a copy of the text, so the selector must outlive
        // the table. The string literals passed below do.
        return [selector](Browser& b) { b.find_element(By::css_selector, selector).click(); };
    };
    const std::vector<Case> cases = {
        {"a page quiet once loaded", "/buttons", {}, SettleEnd::idle, "idle"},
        {"a page that changes just after its load", "/after-load", {}, SettleEnd::quiet, "loaded"},
        {"a page whose request is still out", "/slow-fetch", {}, SettleEnd::quiet, "arrived"},
        {"a typed field", "/buttons",
         [](Browser& b) { b.find_element(By::css_selector, "#field").type("words"); }, SettleEnd::idle, "idle"},
        {"a click that does nothing", "/buttons", click("#nothing"), SettleEnd::idle, "idle"},
        {"a click that changes the page", "/buttons", click("#now"), SettleEnd::quiet, "now"},
        {"a click whose change waits a timer turn", "/buttons", click("#soon"), SettleEnd::quiet, "soon"},
        {"a click whose change waits for the next frame", "/buttons", click("#frame"), SettleEnd::quiet, "frame"},
        {"a click that starts a request", "/buttons", click("#fetch"), SettleEnd::quiet, "arrived"},
        // Far later than a frame: left to the next step's own wait for its element.
        {"a click whose change comes much later", "/buttons", click("#later"), SettleEnd::idle, "idle"},
    };
    SettleLimits after_step = limits(seconds(5));
    after_step.only_new_requests = true;
    // With this set, a page with nothing under way ends the wait as idle, without sitting out the
    // quiet span. A change or a new request still leads to a full wait that ends as quiet.
    after_step.idle_ends_at_once = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RelayBrowser browser(*session_);
        PageSettle settle(browser);
        // Opening the page anew for each row puts #out back to its starting text, so one click
        // leaves nothing behind for the next.
        browser.open(url(c.path));
        if (c.step) {
            // This wait uses the plain limits, so it ends as quiet and puts the load's own
            // activity behind it. What the second wait sees then comes from the step alone.
            ASSERT_EQ(settle.wait(limits(seconds(5))).end, SettleEnd::quiet);
            c.step(browser);
        }
        SettleOutcome o = settle.wait(after_step);
        EXPECT_EQ(o.end, c.end);
        EXPECT_EQ(out_text(), c.out);
        EXPECT_EQ(browser.count("async script"), c.step ? 2 : 1);
    }
}

TEST_F(PageSettleTest, ANavigationDuringTheWaitMovesItToTheNewDocument) {
    RelayBrowser browser(*session_);
    PageSettle settle(browser);
    browser.open(url("/navigating"));
    SettleOutcome o = settle.wait(limits(seconds(5)));
    EXPECT_EQ(o.end, SettleEnd::quiet);
    EXPECT_EQ(browser.title(), "Quiet");
    // A navigation destroys the document along with the script waiting in it, so a second command
    // in the new document is allowed. It is an upper bound because the new page may already be
    // there when the first command starts.
    EXPECT_LE(browser.count("async script"), 2);
}

TEST_F(PageSettleTest, AChangeAfterAMarkCanBeWaitedFor) {
    RelayBrowser browser(*session_);
    PageSettle settle(browser);
    browser.open(url("/timer-content"));
    SettleOutcome first = settle.wait(limits(seconds(5)));
    ASSERT_EQ(first.end, SettleEnd::quiet);
    ASSERT_TRUE(first.mark.has_value());
    EXPECT_EQ(out_text(), "Loading…");  // quiet before the timer fires
    SettleLimits again = limits(seconds(5));
    // With a mark set, silence alone does not end the wait: the content must first have changed
    // since the mark. Here that is the timer's "ready", about 600 ms after the page began.
    again.changed_after = first.mark;
    EXPECT_EQ(settle.wait(again).end, SettleEnd::quiet);
    EXPECT_EQ(out_text(), "ready");

    // Nothing changes on a static page: the wait for a change ends at the cap.
    browser.open(url("/quiet"));
    SettleOutcome quiet = settle.wait(limits(seconds(5)));
    // 700 ms is more than twice the quiet span, so a wait without the mark would have ended as
    // quiet. Reaching the cap shows that it was the missing change that held it.
    again = limits(milliseconds(700));
    again.changed_after = quiet.mark;
    EXPECT_EQ(settle.wait(again).end, SettleEnd::cap);
}

TEST_F(PageSettleTest, WithoutRegistrationTheWaitInstallsTheWatcherWhereItIsMissing) {
    // A session of its own: nothing registered for new documents.
    BrowserSession fresh = create_driver(true);
    RelayBrowser browser(fresh);
    PageSettle settle(browser);
    struct Step {
        const char* path;  // opened first; empty: the same document
        bool late;
    };
    // The first page lacks the watcher, so the wait installs it. The empty path stays in the same
    // document, where it is still present. Opening /quiet makes a new document, and it is missing
    // again.
    const std::vector<Step> steps = {{"/slow-fetch", true}, {"", false}, {"/quiet", true}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.path);
        if (*step.path) browser.open(url(step.path));
        SettleOutcome o = settle.wait(limits(seconds(5)));
        EXPECT_EQ(o.end, SettleEnd::quiet);
        EXPECT_EQ(o.installed_late, step.late);
    }
    // Three waits, three commands: installing the watcher late costs no command of its own.
    EXPECT_EQ(browser.count("async script"), 3);
    // This session is not the one TearDownTestSuite quits, so it is ended here, before the check
    // for processes left running.
    fresh.quit();
}

TEST_F(PageSettleTest, WhereNoScriptRunsAWaitIsAFixedPauseAndIsNotTriedAgain) {
    RelayBrowser browser(*session_);
    browser.no_async_scripts = true;
    PageSettle settle(browser);
    SettleLimits l = limits(seconds(5));
    l.fixed_pause = milliseconds(50);
    // Two rounds on the same PageSettle: the first tries the script and falls back to the pause,
    // the second goes straight to the pause. That is why the count below is 1 and not 2.
    for (int i = 0; i < 2; ++i) {
        SettleOutcome o = settle.wait(l);
        EXPECT_EQ(o.end, SettleEnd::fixed_pause);
        EXPECT_GE(o.waited, l.fixed_pause);
    }
    EXPECT_EQ(browser.count("async script"), 1);
}

TEST_F(PageSettleTest, AStopEndsAFixedPauseAtOnce) {
    RelayBrowser browser(*session_);
    browser.no_async_scripts = true;
    StopSource stop;
    // The stop is requested before the wait begins, so the wait must notice it instead of sleeping
    // first, and it reports the stop by throwing, not through an outcome.
    stop.request_stop();
    PageSettle settle(browser, stop.get_token());
    EXPECT_THROW(settle.wait(limits(seconds(5))), StoppedError);
}

}  // namespace
}  // namespace smoke
