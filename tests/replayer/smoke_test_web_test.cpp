// The generic smoke test against pages served on 127.0.0.1: the HTTP probe alone where it already
// fails, and a real headless Chromium for the five browser checks. Each browser case is one
// smoke_test_web call, which starts its own browser.
#include "replayer/smoke_test_web.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "core/errors.hpp"
#include "core/unicode.hpp"
#include "services/browser/browser_session.hpp"
#include "testing/process_probe.hpp"
#include "testing/fake_http_server.hpp"

namespace smoke {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using std::chrono::seconds;
using testing::FakeHttpServer;
using testing::html_reply;
using testing::RecordedRequest;
using testing::Reply;

// Every page carries its own icon, so no favicon request adds a console error of its own.
std::string page(std::string_view title, std::string_view body) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + std::string(title) +
           "</title><link rel=\"icon\" href=\"data:,\"></head><body>" + std::string(body) + "</body></html>";
}

std::vector<std::pair<std::string, bool>> checks_of(const SmokeResult& r) { return r.checks.entries(); }

using Checks = std::vector<std::pair<std::string, bool>>;

// A loopback port that refuses connections: bound, never listening, held until destroyed.
class RefusingPort {
public:
    RefusingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("cannot bind a loopback socket");
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~RefusingPort() { ::close(fd_); }
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(SmokeResultJson, MembersInOrderWithNullsAndChecksInOrderMade) {
    SmokeResult fresh;
    fresh.url = "http://demo.test/caf\xc3\xa9";
    EXPECT_EQ(to_plain_text(fresh.to_json()),
              R"({"url":"http://demo.test/caf\u00e9","passed":false,"status_code":null,"title":null,)"
              R"("load_time_ms":null,"errors":[],"checks":{}})");

    SmokeResult done;
    done.url = "http://demo.test/";
    done.status_code = 200;
    done.title = "";
    done.load_time_ms = 14;
    done.errors = {"one", "two"};
    done.checks.set("http_reachable", true);
    done.checks.set("page_loads", true);
    done.checks.set("no_js_errors", false);
    done.checks.set("page_loads", false);  // a later failure keeps the check in its place
    EXPECT_EQ(to_plain_text(done.to_json()),
              R"({"url":"http://demo.test/","passed":false,"status_code":200,"title":"","load_time_ms":14,)"
              R"("errors":["one","two"],"checks":{"http_reachable":true,"page_loads":false,"no_js_errors":false}})");
}

// Cases where the probe alone decides: no browser starts, so the page is asked for exactly once.
TEST(SmokeTestWebProbe, FailuresBeforeAnyBrowser) {
    FakeHttpServer server;
    server.route("GET", "/down", html_reply(page("Down", "<h1>503 Service Unavailable</h1>"), 503));
    Reply to_error;
    to_error.status = 302;
    to_error.headers = {{"Location", "/error"}};
    server.route("GET", "/to-error", to_error);
    server.route("GET", "/error", html_reply(page("Error", "boom"), 500));
    Reply loop;
    loop.status = 302;
    loop.headers = {{"Location", "/loop"}};
    server.route("GET", "/loop", loop);
    Reply slow = html_reply(page("Slow", "late"));
    slow.delay = std::chrono::milliseconds(4000);
    server.route("GET", "/slow", slow);
    Reply garbled = html_reply("not gzip at all");
    garbled.headers = {{"Content-Encoding", "gzip"}};
    server.route("GET", "/garbled", garbled);
    RefusingPort refusing;

    struct Case {
        const char* name;
        std::string url;
        seconds timeout;
        std::optional<int> status;
        std::string error;  // the one entry of errors; a trailing "*" matches any rest
        std::vector<std::string> paths_seen;
    };
    const std::vector<Case> cases = {
        {"503 answer", server.base_url() + "/down", seconds(30), 503, "HTTP 503", {"/down"}},
        {"500 after a redirect", server.base_url() + "/to-error", seconds(30), 500, "HTTP 500", {"/to-error", "/error"}},
        {"refused connection", refusing.url("/"), seconds(30), std::nullopt, "HTTP unreachable: Failed to connect*", {}},
        {"unsupported scheme", "ftp://127.0.0.1/file", seconds(30), std::nullopt,
         "HTTP unreachable: Request URL has an unsupported protocol 'ftp://'.", {}},
        {"too many redirects", server.base_url() + "/loop", seconds(30), std::nullopt,
         "HTTP unreachable: Maximum (20) redirects followed", std::vector<std::string>(21, "/loop")},
        {"stalled answer", server.base_url() + "/slow", seconds(1), std::nullopt, "HTTP unreachable: Operation too slow*",
         {"/slow"}},
        {"undecodable body", server.base_url() + "/garbled", seconds(30), std::nullopt, "HTTP unreachable: *",
         {"/garbled"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_requests();
        SmokeResult r = smoke_test_web(c.url, c.timeout);
        EXPECT_EQ(r.url, c.url);
        EXPECT_FALSE(r.passed);
        EXPECT_EQ(r.status_code, c.status);
        EXPECT_EQ(r.title, std::nullopt);
        EXPECT_EQ(r.load_time_ms, std::nullopt);
        ASSERT_EQ(r.errors.size(), 1u) << ::testing::PrintToString(r.errors);
        if (c.error.back() == '*')
            EXPECT_THAT(r.errors[0], StartsWith(c.error.substr(0, c.error.size() - 1)));
        else
            EXPECT_EQ(r.errors[0], c.error);
        EXPECT_EQ(checks_of(r), (Checks{{"http_reachable", false}}));
        std::vector<std::string> seen;
        for (const auto& req : server.requests()) {
            seen.push_back(req.path);
            EXPECT_EQ(req.header("User-Agent"), "smoke-test-agent");  // never a browser
        }
        EXPECT_EQ(seen, c.paths_seen);
    }
}

TEST(SmokeTestWebProbe, UnparsableAddressIsPassedOn) {
    for (const char* url : {"http://[::1", "http://exa mple.test/"}) {
        SCOPED_TRACE(url);
        EXPECT_THROW(smoke_test_web(url), InvalidUrlError);
    }
}

// The browser cases share one page server; each case starts its own browser through smoke_test_web.
class SmokeTestWebBrowser : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testing::adopt_orphans();
        server_ = std::make_unique<FakeHttpServer>();
        Reply redirect;
        redirect.status = 302;
        redirect.headers = {{"Location", "/home"}};
        server_->route("GET", "/start", redirect);
        // Error phrases that are not visible do not count.
        server_->route("GET", "/home", html_reply(page("Shop Home", R"(<h1>Welcome to the shop</h1>
<div style="display:none">503 Service Unavailable</div><p>Fresh bread daily.</p>)")));
        server_->route("GET", "/missing", html_reply(page("Missing", "<h1>404 Not Found</h1><p>nginx</p>"), 404));
        server_->route("GET", "/oops", html_reply(page("Shop", "<p>Oops! An Application Error occurred.</p>")));

        // Seven severe console entries, each far longer than what is kept, with two-byte characters so
        // that the cut is seen to count code points; the body holds only white space and the script.
        std::string script = "<script>";
        for (int i = 1; i <= 7; ++i) {
            script += "console.error('entry " + std::to_string(i) + " ";
            for (int k = 0; k < 300; ++k) script += "\xc3\xa9";
            script += "');";
        }
        script += "console.warn('only a warning');</script>";
        server_->route("GET", "/noisy", html_reply(page("Noisy", " \n\t  " + script + "\n  ")));

        // An XHTML document gets no implied body: it loads, and the wait for the body runs out.
        Reply bodiless;
        bodiless.body = R"(<?xml version="1.0" encoding="utf-8"?>
<html xmlns="http://www.w3.org/1999/xhtml"><head><title>Headless</title><link rel="icon" href="data:,"/></head></html>)";
        bodiless.content_type = "application/xhtml+xml";
        server_->route("GET", "/bodiless", bodiless);

        // No icon of its own: the browser asks for /favicon.ico, which answers 404 here.
        server_->route("GET", "/plain", html_reply("<!doctype html><html><head><title>Admin</title></head>"
                                                   "<body><h1>Site administration</h1></body></html>"));
        // A script and a stylesheet that fail to load are broken pages, icon or not.
        server_->route("GET", "/broken-script", html_reply(page("Broken", R"(<script src="/app.js"></script>
<p>Shop</p>)")));
        server_->route("GET", "/broken-style", html_reply(page("Unstyled", R"(<link rel="stylesheet" href="/site.css">
<p>Shop</p>)")));

        // The body is there when the page loads and the title is read, but reading the title takes it
        // away, so the later look-up of the body fails.
        server_->route("GET", "/vanishing", html_reply(page("Vanishing", R"(<p>Now you see me</p><script>
Object.defineProperty(document, 'title', {get: function () { document.body.remove(); return 'Vanishing'; }});
</script>)")));
    }
    static void TearDownTestSuite() { server_.reset(); }

    void TearDown() override {
        // The session is closed on every path: nothing this test started is left running.
        auto left = testing::descendants_after_settling(seconds(10));
        EXPECT_TRUE(left.empty()) << "left running:\n" << testing::describe(left);
    }

    static std::string url(std::string_view path) { return server_->base_url() + std::string(path); }
    // Requests for `path` that came from the browser rather than from the probe.
    static std::vector<RecordedRequest> browser_requests(std::string_view path) {
        std::vector<RecordedRequest> out;
        for (auto& r : server_->requests_to(path))
            if (r.header("User-Agent") != "smoke-test-agent") out.push_back(r);
        return out;
    }
    static std::size_t probe_requests(std::string_view path) {
        return server_->requests_to(path).size() - browser_requests(path).size();
    }

    void SetUp() override { server_->clear_requests(); }

    static std::unique_ptr<FakeHttpServer> server_;
};
std::unique_ptr<FakeHttpServer> SmokeTestWebBrowser::server_;

TEST_F(SmokeTestWebBrowser, RedirectedHealthyPagePassesAndTheBrowserOpensTheAddressPassedIn) {
    SmokeResult r = smoke_test_web(url("/start"));
    EXPECT_TRUE(r.passed) << ::testing::PrintToString(r.errors);
    EXPECT_EQ(r.url, url("/start"));
    EXPECT_EQ(r.status_code, 200);
    EXPECT_EQ(r.title, "Shop Home");
    ASSERT_TRUE(r.load_time_ms.has_value());
    EXPECT_GE(*r.load_time_ms, 0);
    EXPECT_TRUE(r.errors.empty()) << ::testing::PrintToString(r.errors);
    EXPECT_EQ(checks_of(r), (Checks{{"http_reachable", true},
                                    {"page_loads", true},
                                    {"no_js_errors", true},
                                    {"has_content", true},
                                    {"no_error_page", true}}));
    // The probe followed the redirect; the browser was sent to /start, not straight to /home.
    EXPECT_EQ(probe_requests("/start"), 1u);
    EXPECT_EQ(probe_requests("/home"), 1u);
    auto opened = browser_requests("/start");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_THAT(opened[0].header("User-Agent"), HasSubstr("Chrome"));
    EXPECT_EQ(browser_requests("/home").size(), 1u);
}

TEST_F(SmokeTestWebBrowser, NotFoundPageRunsTheBrowserAndIsAnErrorPage) {
    SmokeResult r = smoke_test_web(url("/missing"));
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.status_code, 404);
    EXPECT_EQ(r.title, "Missing");
    EXPECT_TRUE(r.load_time_ms.has_value());
    EXPECT_EQ(r.checks.get("http_reachable"), true);
    EXPECT_EQ(r.checks.get("page_loads"), true);
    EXPECT_EQ(r.checks.get("has_content"), true);
    EXPECT_EQ(r.checks.get("no_error_page"), false);
    ASSERT_FALSE(r.errors.empty());
    EXPECT_EQ(r.errors.back(), "Error page detected in body content");
    EXPECT_EQ(browser_requests("/missing").size(), 1u);
}

TEST_F(SmokeTestWebBrowser, ApplicationErrorInVisibleTextFailsWhateverItsCase) {
    SmokeResult r = smoke_test_web(url("/oops"));
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.status_code, 200);
    EXPECT_EQ(checks_of(r), (Checks{{"http_reachable", true},
                                    {"page_loads", true},
                                    {"no_js_errors", true},
                                    {"has_content", true},
                                    {"no_error_page", false}}));
    EXPECT_THAT(r.errors, ElementsAre("Error page detected in body content"));
}

TEST_F(SmokeTestWebBrowser, SevereConsoleEntriesAndAWhiteSpaceBody) {
    SmokeResult r = smoke_test_web(url("/noisy"));
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.title, "Noisy");
    EXPECT_EQ(checks_of(r), (Checks{{"http_reachable", true},
                                    {"page_loads", true},
                                    {"no_js_errors", false},
                                    {"has_content", false},
                                    {"no_error_page", true}}));
    // The first five severe entries in console order, each cut to 200 code points; the warning is no error.
    ASSERT_EQ(r.errors.size(), 5u) << ::testing::PrintToString(r.errors);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_THAT(r.errors[i], StartsWith(url("/noisy")));
        EXPECT_THAT(r.errors[i], HasSubstr("entry " + std::to_string(i + 1) + " \xc3\xa9"));
        EXPECT_EQ(text::count_code_points(r.errors[i]), 200u);
        EXPECT_THAT(r.errors[i], ::testing::EndsWith("\xc3\xa9"));  // cut on a whole character
    }
}

TEST(MissingFavicon, OnlyTheFailedIconRequestIsLeftOut) {
    const std::string not_found = " - Failed to load resource: the server responded with a status of 404 (Not Found)";
    struct Case {
        std::string source, message;
        bool left_out;
    };
    const std::vector<Case> cases = {
        {"network", "http://127.0.0.1:8000/favicon.ico" + not_found, true},
        {"network", "https://shop.test/admin/favicon.ico?v=2" + not_found, true},
        {"network",
         "http://shop.test/favicon.ico - Failed to load resource: the server responded with a status of 410 (Gone)", true},
        {"network",
         "http://shop.test/favicon.ico - Failed to load resource: the server responded with a status of 500 (Internal "
         "Server Error)",
         false},
        {"network", "http://shop.test/favicon.ico - Failed to load resource: net::ERR_CONNECTION_REFUSED", false},
        {"network", "http://shop.test/app.js" + not_found, false},
        {"network", "http://shop.test/favicon.ico.js" + not_found, false},
        {"network", "http://shop.test/myfavicon.ico" + not_found, false},
        {"javascript", "http://shop.test/favicon.ico" + not_found, false},
        {"console-api", "http://shop.test/ 12:9 \"favicon.ico" + not_found + "\"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + " " + c.message);
        EXPECT_EQ(is_missing_favicon(ConsoleEntry{"SEVERE", c.message, c.source, 0}), c.left_out);
    }
}

TEST_F(SmokeTestWebBrowser, MissingFaviconIsNoBrokenPage) {
    // The console of a real browser does hold the icon's failure, in the form that is left out.
    {
        BrowserSession session = create_driver(true);
        session.open(url("/plain"));
        std::vector<ConsoleEntry> severe;
        // The browser asks for the icon on its own, soon after the page; give its entry a moment to arrive.
        for (int i = 0; i < 100 && severe.empty(); ++i) {
            for (auto& e : session.console_log("browser"))
                if (e.level == "SEVERE") severe.push_back(e);
            if (severe.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        session.quit();
        ASSERT_EQ(severe.size(), 1u);
        EXPECT_EQ(severe[0].source, "network");
        EXPECT_THAT(severe[0].message, StartsWith(url("/favicon.ico") + " "));
        EXPECT_TRUE(is_missing_favicon(severe[0])) << severe[0].message;
    }
    server_->clear_requests();

    SmokeResult r = smoke_test_web(url("/plain"));
    EXPECT_TRUE(r.passed) << ::testing::PrintToString(r.errors);
    EXPECT_TRUE(r.errors.empty()) << ::testing::PrintToString(r.errors);
    EXPECT_EQ(r.checks.get("no_js_errors"), true);
    EXPECT_EQ(browser_requests("/plain").size(), 1u);
    EXPECT_FALSE(browser_requests("/favicon.ico").empty());
}

TEST_F(SmokeTestWebBrowser, ScriptOrStylesheetThatFailsToLoadStillFails) {
    struct Case {
        std::string page, resource;
    };
    for (const Case& c : {Case{"/broken-script", "/app.js"}, Case{"/broken-style", "/site.css"}}) {
        SCOPED_TRACE(c.page);
        server_->clear_requests();
        SmokeResult r = smoke_test_web(url(c.page));
        EXPECT_FALSE(r.passed);
        EXPECT_EQ(r.checks.get("no_js_errors"), false);
        EXPECT_EQ(r.checks.get("has_content"), true);
        ASSERT_EQ(r.errors.size(), 1u) << ::testing::PrintToString(r.errors);
        EXPECT_THAT(r.errors[0], StartsWith(url(c.resource) + " - Failed to load resource"));
        EXPECT_THAT(r.errors[0], HasSubstr("404"));
        EXPECT_EQ(browser_requests(c.resource).size(), 1u);
    }
}

TEST_F(SmokeTestWebBrowser, BodyThatNeverAppearsFailsTheBrowserPartAfterTheLoad) {
    SmokeResult r = smoke_test_web(url("/bodiless"));
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.status_code, 200);
    EXPECT_TRUE(r.load_time_ms.has_value());  // the page itself loaded
    EXPECT_EQ(r.title, std::nullopt);
    EXPECT_EQ(checks_of(r), (Checks{{"http_reachable", true}, {"page_loads", false}}));
    ASSERT_EQ(r.errors.size(), 1u) << ::testing::PrintToString(r.errors);
    // The ten-second wait for the body is what failed, not the page load.
    EXPECT_THAT(r.errors[0], StartsWith("Selenium error: timeout: tag name \"body\" was not present within 10"));
    EXPECT_EQ(browser_requests("/bodiless").size(), 1u);
}

TEST_F(SmokeTestWebBrowser, FailureAfterThePageLoadedTurnsPageLoadsBackToFalse) {
    SmokeResult r = smoke_test_web(url("/vanishing"));
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.title, "Vanishing");  // recorded before the failure, and kept
    EXPECT_TRUE(r.load_time_ms.has_value());
    // page_loads was set when the title was read; the failed look-up of the body turned it false in place.
    EXPECT_EQ(checks_of(r), (Checks{{"http_reachable", true}, {"page_loads", false}, {"no_js_errors", true}}));
    ASSERT_EQ(r.errors.size(), 1u) << ::testing::PrintToString(r.errors);
    EXPECT_THAT(r.errors[0], StartsWith("Selenium error: no such element"));
}

TEST_F(SmokeTestWebBrowser, BrowserThatCannotStartIsAFailureOfTheBrowserPart) {
    // No browser or driver along the search path: the session cannot be opened.
    SmokeTestOptions options;
    options.browser = real_browser(BrowserPlace{"", "/nonexistent"});
    SmokeResult r = smoke_test_web(url("/home"), std::chrono::seconds(30), options);

    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.status_code, 200);
    EXPECT_EQ(r.title, std::nullopt);
    EXPECT_EQ(r.load_time_ms, std::nullopt);
    EXPECT_EQ(checks_of(r), (Checks{{"http_reachable", true}, {"page_loads", false}}));
    ASSERT_EQ(r.errors.size(), 1u) << ::testing::PrintToString(r.errors);
    EXPECT_THAT(r.errors[0], StartsWith("Selenium error: "));
    EXPECT_EQ(probe_requests("/home"), 1u);
    EXPECT_TRUE(browser_requests("/home").empty());
}

}  // namespace
}  // namespace smoke
