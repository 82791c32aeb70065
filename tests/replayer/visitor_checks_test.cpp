// The decisions of what a visitor would see as broken, from tables of cases: no browser here; the
// facts are what the page script reports and the console entries what Chromium logs.
#include "replayer/visitor_checks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace smoke {
namespace {

using ::testing::ElementsAre;

// The result is the phrase as the table spells it, not as the page does: "PAGE NOT FOUND" in a
// title yields "page not found".
TEST(WholePhrase, MatchesWholePhrasesCaseIgnored) {
    struct Case {
        std::string text;
        std::optional<std::string> found;
    };
    // "Page not found" also contains "not found", yet the longer phrase must be the one returned.
    // A run of spaces in the text matches the single space of a phrase, and "server errors" is no
    // match for "server error" because the word goes on after the phrase ends.
    const std::vector<Case> cases = {
        {"Page not found", "page not found"},
        {"PAGE NOT FOUND – Corner Shop", "page not found"},
        {"Product not found", "not found"},
        {"404: Not Found", "not found"},
        {"Oops!\nSomething   went wrong", "something went wrong"},
        {"Internal Server Error", "internal server error"},
        {"503 Service Unavailable", "service unavailable"},
        {"Internal server errors explained", std::nullopt},  // part of a longer word
        {"Nothing found", std::nullopt},
        {"No results found for \"bread\"", std::nullopt},
        {"Notfound Records", std::nullopt},
        {"Corner Shop – Fresh bread daily", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(find_whole_phrase(c.text, kErrorTitlePhrases), c.found);
    }
}

TEST(WholePhrase, TheTableCanBeExtended) {
    // A copy is extended, so the shared table stays as it is for the other tests.
    std::vector<std::string> phrases = kErrorTitlePhrases;
    EXPECT_EQ(find_whole_phrase("Seite nicht gefunden", phrases), std::nullopt);
    phrases.push_back("Seite nicht gefunden");
    EXPECT_EQ(find_whole_phrase("Fehler: Seite nicht gefunden", phrases), "Seite nicht gefunden");
}

TEST(LoadingText, OnlyALoadingIndicator) {
    struct Case {
        std::string text;
        bool loading;
    };
    // Starting with "Loading" is not enough: the long sentence and the dock's opening hours are
    // real content. A percentage, dots or a short plea to wait may follow and the text still
    // counts as an indicator, while empty text does not, since a blank page is told separately by
    // missing_content.
    const std::vector<Case> cases = {
        {"Loading…", true},
        {"Loading...", true},
        {"  loading  ", true},
        {"Loading 45%", true},
        {"Loading, please wait…", true},
        {"Please wait", true},
        {"Just a moment...", true},
        {"Cargando…", true},
        {"Loading your orders from the warehouse and the shop, this can take a while", false},
        {"Loading dock opening hours: 8-17", false},
        {"Shop", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_loading_text(c.text), c.loading);
    }
}

TEST(MissingContent, BlankLoadingSpinnerOrBusy) {
    PageFacts plain;
    PageFacts spinner;
    spinner.spinner = true;
    PageFacts busy;
    busy.busy = true;
    struct Case {
        std::string text;
        // A pointer lets several cases share the three facts above, which have to outlive the
        // table.
        const PageFacts* facts;
        std::optional<std::string> why;
    };
    // The text is weighed together with the facts. Whitespace alone counts as blank, and a spinner
    // then changes the reason given. Loading text is quoted in the reason even when a spinner is
    // there too. A busy main region is reported although the page has other text, whereas a
    // spinner beside such text is not.
    const std::vector<Case> cases = {
        {"", &plain, "No visible content: the page is blank"},
        {" \n ", &spinner, "No visible content: the page shows only a loading spinner"},
        {"Loading…", &spinner, "No visible content: the page shows only \"Loading…\""},
        {"Welcome to the shop", &busy, "No visible content: the main region is still busy (aria-busy=\"true\")"},
        {"Welcome to the shop", &spinner, std::nullopt},  // a spinner beside content is only a spinner
        {"Welcome to the shop", &plain, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(missing_content(c.text, *c.facts), c.why);
    }
}

TEST(ErrorBanner, OnlyAlertsThatSayAnErrorHappened) {
    struct Case {
        std::vector<std::string> alerts;
        std::optional<std::string> banner;
    };
    const std::vector<Case> cases = {
        {{"Could not load your orders. Please try again later."}, "Could not load your orders. Please try again later."},
        {{"Saved.", "Error: the server did not answer"}, "Error: the server did not answer"},
        {{"Payment failed"}, "Payment failed"},
        {{"We couldn\u2019t reach the server"}, "We couldn\u2019t reach the server"},
        {{"Your basket was saved"}, std::nullopt},
        {{"Terror Tales is back in stock"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.alerts));
        PageFacts facts;
        facts.alerts = c.alerts;
        EXPECT_EQ(error_banner(facts), c.banner);
    }
}

TEST(PageFactsJson, ReadsWhatTheScriptReportsAndSkipsRequestsInFlight) {
    // Two entries here are meant to be dropped: the number 3 among the alerts, which is not a
    // string, and the request to /api/b, whose null status and empty error mean that it has not
    // finished.
    Json value = parse_json(R"({"url": "http://127.0.0.1:8000/shop", "origin": "http://127.0.0.1:8000",
        "document_status": 200, "text": "Shop", "heading": "Shop", "alerts": ["Oops", 3], "busy": false,
        "spinner": true, "scripts": ["http://127.0.0.1:8000/app.js"], "stylesheets": [], "frames": [],
        "broken_images": [], "resources": [{"url": "http://127.0.0.1:8000/x.css", "initiator": "link", "status": 404}],
        "requests": [{"method": "POST", "url": "http://127.0.0.1:8000/api/a", "status": 502, "error": ""},
                     {"method": "GET", "url": "http://127.0.0.1:8000/api/b", "status": null, "error": ""}]})");
    PageFacts facts = PageFacts::from_json(value);
    EXPECT_EQ(facts.origin, "http://127.0.0.1:8000");
    EXPECT_EQ(facts.document_status, 200);
    EXPECT_THAT(facts.alerts, ElementsAre("Oops"));
    EXPECT_TRUE(facts.spinner);
    ASSERT_EQ(facts.resources.size(), 1u);
    EXPECT_EQ(facts.resources[0].status, 404);
    ASSERT_EQ(facts.requests.size(), 1u);
    EXPECT_EQ(facts.requests[0].method, "POST");
    EXPECT_EQ(facts.requests[0].status, 502);

    // A value that is not an object gives empty facts instead of an exception.
    PageFacts none = PageFacts::from_json(Json("not an object"));
    EXPECT_TRUE(none.url.empty());
    EXPECT_TRUE(none.requests.empty());
}

// Console lines as Chromium writes them for a failed load.
ConsoleEntry failed_load(const std::string& url, const std::string& what) {
    // The parts are joined in the order the parser has to take apart: the URL, the fixed words,
    // then either a status sentence or a net:: error.
    return ConsoleEntry{"SEVERE", url + " - Failed to load resource: " + what, "network", 0};
}
std::string status_text(int status) {
    // The words in parentheses are arbitrary, so a case passes only if the status is read from the
    // number.
    return "the server responded with a status of " + std::to_string(status) + " (Whatever)";
}

// Each case fills in the page's facts and the console, and failed_requests has to merge what both
// say about a URL into one failure, then decide whether it counts.
TEST(FailedRequests, CountOnlyWhatThePageDependsOn) {
    const std::string own = "http://127.0.0.1:8000";
    // Only the port differs, which is already enough to make it another origin.
    const std::string other = "http://127.0.0.1:9000";
    struct Case {
        const char* name;
        // Called with facts whose url and origin are already set, so a case only adds what it is
        // about.
        std::function<void(PageFacts&, std::vector<ConsoleEntry>&)> setup;
        std::vector<std::string> lines;  // description, then "+" when it counts or "-reason"
    };
    // A failure of the own origin is described by its path alone, one of another origin by its
    // full URL. For background requests a 500 or no answer counts, but a 401 is only a warning.
    const std::vector<Case> cases = {
        {"own script answered 404",
         [&](PageFacts& f, auto& console) {
             // The script is listed by the page, by the resource timings and by the console, and
             // still has to give a single line.
             f.scripts = {own + "/static/app.js"};
             f.resources = {{own + "/static/app.js", "script", 404}};
             console = {failed_load(own + "/static/app.js", status_text(404))};
         },
         {"GET /static/app.js answered 404 +"}},
        {"own stylesheet unreachable, told by the console only",
         [&](PageFacts& f, auto& console) {
             // No resource entry exists here, so the reason comes from the console, and the
             // failure counts because the page lists the stylesheet.
             f.stylesheets = {own + "/site.css"};
             console = {failed_load(own + "/site.css", "net::ERR_CONNECTION_RESET")};
         },
         {"GET /site.css failed: net::ERR_CONNECTION_RESET +"}},
        {"API answered 500, named with its method",
         [&](PageFacts& f, auto& console) {
             // The resource entry and the console line carry no method, so POST can only come from
             // the request. The query stays in the description.
             f.requests = {{"POST", own + "/api/orders?page=2", "", 500}};
             f.resources = {{own + "/api/orders?page=2", "fetch", 500}};
             console = {failed_load(own + "/api/orders?page=2", status_text(500))};
         },
         {"POST /api/orders?page=2 answered 500 +"}},
        {"API without an answer takes the console's reason",
         [&](PageFacts& f, auto& console) {
             // Status 0 means no answer came. The console's net:: error replaces the vague
             // "failed" of the request.
             f.requests = {{"GET", own + "/api/cart", "failed", 0}};
             console = {failed_load(own + "/api/cart", "net::ERR_EMPTY_RESPONSE")};
         },
         {"GET /api/cart failed: net::ERR_EMPTY_RESPONSE +"}},
        {"API answered 401: a warning",
         [&](PageFacts& f, auto&) { f.requests = {{"GET", own + "/api/me", "", 401}}; },
         {"GET /api/me answered 401 -a client error answer to a background request"}},
        {"aborted fetch and aborted loads are no failures",
         [&](PageFacts& f, auto& console) {
             // Leaving a page or starting a new search aborts loads in normal use, so neither the
             // request's "aborted" nor the console's net::ERR_ABORTED gives a line.
             f.requests = {{"GET", own + "/api/search", "aborted", 0}};
             console = {failed_load(own + "/img/next.jpg", "net::ERR_ABORTED")};
         },
         {}},
        {"third-party analytics script answered 404",
         [&](PageFacts& f, auto& console) {
             f.scripts = {other + "/analytics.js"};
             console = {failed_load(other + "/analytics.js", status_text(404))};
         },
         {"GET http://127.0.0.1:9000/analytics.js answered 404 -another origin"}},
        {"third-party script told only by its element's error event (the console keeps quiet)",
         [&](PageFacts& f, auto&) {
             f.scripts = {other + "/analytics.js"};
             // With neither a status nor a net:: error known from any source, the wording falls
             // back to "did not load".
             f.failed_loads = {{other + "/analytics.js", "script"}};
         },
         {"GET http://127.0.0.1:9000/analytics.js did not load -another origin"}},
        {"own script's error event, its status from the console",
         [&](PageFacts& f, auto& console) {
             // The scripts list is left empty on purpose: the error event of a script element is
             // enough to make the failure count.
             f.failed_loads = {{own + "/static/app.js", "script"}};
             console = {failed_load(own + "/static/app.js", status_text(404))};
         },
         {"GET /static/app.js answered 404 +"}},
        {"own stylesheet's error event",
         [&](PageFacts& f, auto&) {
             f.stylesheets = {own + "/site.css"};
             f.failed_loads = {{own + "/site.css", "link"}};
         },
         {"GET /site.css did not load +"}},
        {"API of another origin answered 503",
         [&](PageFacts& f, auto&) { f.requests = {{"GET", other + "/v1/stock", "", 503}}; },
         {"GET http://127.0.0.1:9000/v1/stock answered 503 -another origin"}},
        {"shown image answered 404",
         [&](PageFacts& f, auto&) {
             // It is the entry in broken_images that makes this count. The next case has the same
             // kind of resource without it and does not.
             f.broken_images = {own + "/img/hero.jpg"};
             f.resources = {{own + "/img/hero.jpg", "img", 404}};
         },
         {"GET /img/hero.jpg answered 404 +"}},
        {"image the page does not show answered 404",
         [&](PageFacts& f, auto&) { f.resources = {{own + "/img/pixel.gif", "img", 404}}; },
         {"GET /img/pixel.gif answered 404 -the rendered page does not show it"}},
        {"font asked for by a stylesheet answered 404",
         [&](PageFacts& f, auto&) { f.resources = {{own + "/fonts/a.woff2", "css", 404}}; },
         {"GET /fonts/a.woff2 answered 404 -the rendered page does not depend on it"}},
        {"document answered 404",
         [&](PageFacts& f, auto& console) {
             // The console's URL equals the page's own url set in the loop below, which ties the
             // line to the document and gives it the method GET.
             f.document_status = 404;
             console = {failed_load(own + "/shop", status_text(404))};
         },
         {"GET /shop answered 404 +"}},
        {"frame of the own origin answered 500",
         [&](PageFacts& f, auto&) {
             // The frame's address has to be among the page's frames for its resource entry to
             // count.
             f.frames = {own + "/widget"};
             f.resources = {{own + "/widget", "iframe", 500}};
         },
         {"GET /widget answered 500 +"}},
        {"a load of an earlier document, method unknown",
         [&](PageFacts&, auto& console) { console = {failed_load(own + "/api/session", status_text(401))}; },
         {"/api/session answered 401 -the rendered page does not depend on it"}},
        {"the browser's own icon request is left out",
         [&](PageFacts& f, auto& console) {
             // Only a 404 for the icon is dropped, even when both sources report it. The next case
             // shows that a 500 is kept, though it does not count.
             f.resources = {{own + "/favicon.ico", "other", 404}};
             console = {failed_load(own + "/favicon.ico", status_text(404))};
         },
         {}},
        {"an icon that fails on the server is not left out",
         [&](PageFacts&, auto& console) { console = {failed_load(own + "/favicon.ico", status_text(500))}; },
         {"/favicon.ico answered 500 -the rendered page does not depend on it"}},
        {"warnings and errors of the console are not loads",
         [&](PageFacts&, auto& console) {
             // Neither entry qualifies: the first is severe but comes from a script, and the
             // second has the text of a failed load but is only a warning.
             console = {ConsoleEntry{"SEVERE", own + "/ 12:9 Uncaught Error: boom", "javascript", 0},
                        ConsoleEntry{"WARNING", own + "/x.js - Failed to load resource: " + status_text(404), "network", 0}};
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Facts and console are made anew for each case, so nothing a setup adds reaches the next
        // one.
        PageFacts facts;
        facts.url = own + "/shop";
        facts.origin = own;
        std::vector<ConsoleEntry> console;
        c.setup(facts, console);
        std::vector<std::string> lines;
        // Each failure is flattened to one string, such as "GET /site.css did not load +", so a
        // mismatch prints readably. The vectors are compared whole, so an extra, missing or
        // reordered failure fails the case too.
        for (const RequestFailure& f : failed_requests(facts, console))
            lines.push_back(f.description + (f.counts ? " +" : " -" + f.reason));
        EXPECT_EQ(lines, c.lines);
    }
}

TEST(FailedRequests, ConsoleFailedLoadsAreTold) {
    EXPECT_TRUE(is_failed_load(failed_load("http://a.test/x.js", status_text(404))));
    EXPECT_FALSE(is_failed_load(ConsoleEntry{"SEVERE", "http://a.test/ 3:1 Uncaught Error: x", "javascript", 0}));
    // The text holds the very words of a failed load, but a page logged them itself. The source
    // "console-api" instead of "network" is what tells them apart.
    EXPECT_FALSE(is_failed_load(
        ConsoleEntry{"SEVERE", "http://a.test/ 3:1 \"x - Failed to load resource: y\"", "console-api", 0}));
}

}  // namespace
}  // namespace smoke
