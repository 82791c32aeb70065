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
using testing::json_reply;
using testing::RecordedRequest;
using testing::Reply;

// Every page carries its own icon, so no favicon request adds a console error of its own.
std::string page(std::string_view title, std::string_view body) {
    // Title and body go in as they stand, without escaping, so a caller can pass markup and whole
    // scripts. The charset is declared because the bodies hold non-ASCII characters, such as the
    // ellipsis in "Loading…", which the tests compare character by character.
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + std::string(title) +
           "</title><link rel=\"icon\" href=\"data:,\"></head><body>" + std::string(body) + "</body></html>";
}

// Comparing the full list pins down more than the values: the order in which checks were made, and
// that a check which was never reached is absent rather than false.
std::vector<std::pair<std::string, bool>> checks_of(const SmokeResult& r) { return r.checks.entries(); }

using Checks = std::vector<std::pair<std::string, bool>>;

// A loopback port that refuses connections: bound, never listening, held until destroyed.
class RefusingPort {
public:
    // Port 0 lets the kernel pick a free port. The socket is bound but listen is never called, so
    // a connection attempt is refused at once, and holding the descriptor keeps another process
    // from taking the port while the test uses it.
    RefusingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("cannot bind a loopback socket");
        // bind was given port 0, so the chosen port has to be read back from the socket. len goes
        // in as the size of the buffer and comes out as the size of the address written.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        // The port is in network byte order in the address and has to be turned round before it is
        // printed into a URL.
        port_ = ntohs(addr.sin_port);
    }
    // Closing the descriptor gives the port back, after which something else could listen there,
    // so the object has to outlive every request made to its url().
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
    // An empty title is a value and prints as "", unlike the unset title above, which prints as
    // null. The two must stay distinct, since an unset title means it was never read.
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
    // A redirect to a failing page: the status that counts is the one at the end of the chain, so
    // the case expects 500 and not 302, with both paths asked for in order.
    Reply to_error;
    to_error.status = 302;
    to_error.headers = {{"Location", "/error"}};
    server.route("GET", "/to-error", to_error);
    server.route("GET", "/error", html_reply(page("Error", "boom"), 500));
    // This page redirects to itself without end. With a limit of 20 redirects the probe sends the
    // first request and then 20 more, which is why the case expects "/loop" 21 times.
    Reply loop;
    loop.status = 302;
    loop.headers = {{"Location", "/loop"}};
    server.route("GET", "/loop", loop);
    // The answer is held for 4 seconds and its case allows 1 second, so the time limit is what
    // ends the request. The other cases get 30 seconds so that time plays no part in them.
    Reply slow = html_reply(page("Slow", "late"));
    slow.delay = std::chrono::milliseconds(4000);
    server.route("GET", "/slow", slow);
    // The header promises gzip but the body is plain text, so decoding fails. The case expects
    // this to count as unreachable with no status, although the server was asked and did answer.
    Reply garbled = html_reply("not gzip at all");
    garbled.headers = {{"Content-Encoding", "gzip"}};
    server.route("GET", "/garbled", garbled);
    RefusingPort refusing;

    struct Case {
        const char* name;
        std::string url;
        seconds timeout;
        // Empty when the probe ended without a final answer. That includes the redirect loop: its
        // 302 answers are not reported as a status.
        std::optional<int> status;
        std::string error;  // the one entry of errors; a trailing "*" matches any rest
        // The exact requests in order, so both a retry and a skipped redirect would show. It is
        // empty where nothing may reach this server: the refused port and the ftp address.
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
        // One server serves all the cases, so the log is emptied first; otherwise the paths of the
        // case before would be counted in this one.
        server.clear_requests();
        SmokeResult r = smoke_test_web(c.url, c.timeout);
        EXPECT_EQ(r.url, c.url);
        EXPECT_FALSE(r.passed);
        EXPECT_EQ(r.status_code, c.status);
        EXPECT_EQ(r.title, std::nullopt);
        EXPECT_EQ(r.load_time_ms, std::nullopt);
        ASSERT_EQ(r.errors.size(), 1u) << ::testing::PrintToString(r.errors);
        // The star is cut off and the rest is compared as a prefix: "HTTP unreachable: *" accepts
        // whatever follows "HTTP unreachable: ". This leaves the wording of library messages open.
        // back() needs a non-empty string, so every case must give an error text.
        if (c.error.back() == '*')
            EXPECT_THAT(r.errors[0], StartsWith(c.error.substr(0, c.error.size() - 1)));
        else
            EXPECT_EQ(r.errors[0], c.error);
        // Just one check is recorded. The browser checks are missing from the list, not false,
        // because the probe ended the run before any of them was made.
        EXPECT_EQ(checks_of(r), (Checks{{"http_reachable", false}}));
        std::vector<std::string> seen;
        for (const auto& req : server.requests()) {
            seen.push_back(req.path);
            EXPECT_EQ(req.header("User-Agent"), "smoke-test-agent");  // never a browser
        }
        EXPECT_EQ(seen, c.paths_seen);
    }
}

// An address that cannot be parsed is the caller's mistake and not a finding about a site, so it
// comes out as an exception and not as a failed SmokeResult. One address has an unclosed IPv6
// bracket, the other a space in the host.
TEST(SmokeTestWebProbe, UnparsableAddressIsPassedOn) {
    for (const char* url : {"http://[::1", "http://exa mple.test/"}) {
        SCOPED_TRACE(url);
        EXPECT_THROW(smoke_test_web(url), InvalidUrlError);
    }
}

// The browser cases share one page server; each case starts its own browser through smoke_test_web.
class SmokeTestWebBrowser : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. The routes are shared by all its tests, so a
    // path added here or inside a test must not clash with one another test relies on.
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
        // The page answers with success and holds the phrase in mixed case inside a longer
        // sentence, so only a look at the visible text, whatever its case, can find the fault.
        server_->route("GET", "/oops", html_reply(page("Shop", "<p>Oops! An Application Error occurred.</p>")));

        // Seven severe console entries, each far longer than what is kept, with two-byte characters so
        // that the cut is seen to count code points; the body holds only white space and the script.
        std::string script = "<script>";
        // Seven entries are more than the five that are kept, and each holds 300 characters of two
        // bytes, more than the 200 code points an entry is cut to. So both limits come into play
        // for every entry that is kept.
        for (int i = 1; i <= 7; ++i) {
            script += "console.error('entry " + std::to_string(i) + " ";
            for (int k = 0; k < 300; ++k) script += "\xc3\xa9";
            script += "');";
        }
        // The warning must not turn up in the errors; it shows that entries are chosen by their
        // level and not just by being in the console.
        script += "console.warn('only a warning');</script>";
        server_->route("GET", "/noisy", html_reply(page("Noisy", " \n\t  " + script + "\n  ")));

        // An XHTML document gets no implied body: it loads, and the wait for the body runs out.
        Reply bodiless;
        bodiless.body = R"(<?xml version="1.0" encoding="utf-8"?>
<html xmlns="http://www.w3.org/1999/xhtml"><head><title>Headless</title><link rel="icon" href="data:,"/></head></html>)";
        // The content type is what makes this case work. Served as text/html, the same bytes would
        // go through the HTML parser, which adds a body on its own.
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
    // The server is ended here, with the suite, and not left to the destruction of static objects
    // at program exit, whose order across files is not fixed.
    static void TearDownTestSuite() { server_.reset(); }

    void TearDown() override {
        // The session is closed on every path: nothing this test started is left running.
        auto left = testing::descendants_after_settling(seconds(10));
        EXPECT_TRUE(left.empty()) << "left running:\n" << testing::describe(left);
    }

    // Reads the shared server, so it works only between SetUpTestSuite and TearDownTestSuite. The
    // port belongs to the running server, so addresses cannot be written down as constants.
    static std::string url(std::string_view path) { return server_->base_url() + std::string(path); }
    // Requests for `path` that came from the browser rather than from the probe.
    static std::vector<RecordedRequest> browser_requests(std::string_view path) {
        // The two sources are told apart by the User-Agent alone: whatever does not carry the
        // probe's exact "smoke-test-agent" counts as the browser. If the probe's agent string
        // changes, it has to change here and in the probe test above as well.
        std::vector<RecordedRequest> out;
        for (auto& r : server_->requests_to(path))
            if (r.header("User-Agent") != "smoke-test-agent") out.push_back(r);
        return out;
    }
    // The total less the browser's share. The log is read twice for this, so call it after
    // smoke_test_web has returned, when no more requests for the path are coming in.
    static std::size_t probe_requests(std::string_view path) {
        return server_->requests_to(path).size() - browser_requests(path).size();
    }

    // The request log lives as long as the suite's server, and several tests open the same pages.
    // Without emptying it, the exact counts below would depend on which tests ran before.
    void SetUp() override { server_->clear_requests(); }

    static std::unique_ptr<FakeHttpServer> server_;
};
std::unique_ptr<FakeHttpServer> SmokeTestWebBrowser::server_;

// Both the probe and the browser go through the redirect, so /start and /home are each asked for
// twice in all, once by each. A browser sent to the probe's final address would leave /start with
// a single request.
TEST_F(SmokeTestWebBrowser, RedirectedHealthyPagePassesAndTheBrowserOpensTheAddressPassedIn) {
    SmokeResult r = smoke_test_web(url("/start"));
    EXPECT_TRUE(r.passed) << ::testing::PrintToString(r.errors);
    EXPECT_EQ(r.url, url("/start"));
    EXPECT_EQ(r.status_code, 200);
    EXPECT_EQ(r.title, "Shop Home");
    ASSERT_TRUE(r.load_time_ms.has_value());
    EXPECT_GE(*r.load_time_ms, 0);
    // The page holds "503 Service Unavailable" in a hidden element, so an empty list here also
    // shows that hidden text is not searched for error phrases.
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

// A 404 does not end the run at the probe as the 500 and 503 answers do: http_reachable stays
// true, the browser opens the page, and the visible text is what fails it.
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
    // Only the last entry is pinned down, and no_js_errors is not asserted, so the test holds
    // whether or not the browser's own complaint about the 404 is listed before it.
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

// The body has only white space and a script, so two checks fail on one page: the console entries
// and the missing content. Six errors are expected: five entries kept out of seven, plus one line
// for the blank page.
TEST_F(SmokeTestWebBrowser, SevereConsoleEntriesAndAWhiteSpaceBody) {
    SmokeResult r = smoke_test_web(url("/noisy"));
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.title, "Noisy");
    EXPECT_EQ(checks_of(r), (Checks{{"http_reachable", true},
                                    {"page_loads", true},
                                    {"no_js_errors", false},
                                    {"has_content", false},
                                    {"no_error_page", true}}));
    // The first five severe entries in console order, each cut to 200 code points; the warning is no
    // error. The empty page adds its own line.
    ASSERT_EQ(r.errors.size(), 6u) << ::testing::PrintToString(r.errors);
    EXPECT_EQ(r.errors[5], "No visible content: the page is blank");
    // Index 0 must hold "entry 1", index 1 "entry 2" and so on, which shows that the first entries
    // are kept and not the last ones.
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_THAT(r.errors[i], StartsWith(url("/noisy")));
        EXPECT_THAT(r.errors[i], HasSubstr("entry " + std::to_string(i + 1) + " \xc3\xa9"));
        // The limit covers the whole entry, with the page address and position in front of the
        // text. In bytes the entry is longer than 200, since each é takes two; a cut by bytes
        // would give fewer code points and could split a character.
        EXPECT_EQ(text::count_code_points(r.errors[i]), 200u);
        EXPECT_THAT(r.errors[i], ::testing::EndsWith("\xc3\xa9"));  // cut on a whole character
    }
}

// Errors in frames count as they do in the page; those of frames of other sites ("localhost" is another
// site than 127.0.0.1 to the browser) only with site isolation given up. A page whose frames are healthy
// passes either way.
TEST_F(SmokeTestWebBrowser, ErrorsInFramesCountAsInThePage) {
    // This server lives only as long as the test, and its port is known only now, so the pages
    // that embed its address are routed here and not in SetUpTestSuite. They stay on the shared
    // server until the suite ends.
    FakeHttpServer other;
    other.route("GET", "/chat", html_reply(page("Chat", "<p>Chat</p><script>throw new Error('chat broke');</script>")));
    other.route("GET", "/fine", html_reply(page("Fine", "<p>Chat</p>")));
    const std::string other_site = "http://localhost:" + std::to_string(other.port());
    server_->route("GET", "/card", html_reply(page("Card", "<p>Card</p><script>console.error('card failed');</script>")));
    server_->route("GET", "/card-fine", html_reply(page("Card", "<p>Card</p>")));
    server_->route("GET", "/framed", html_reply(page("Framed", "<h1>Checkout</h1><iframe src=\"/card\"></iframe>"
                                                                "<iframe src=\"" + other_site + "/chat\"></iframe>")));
    server_->route("GET", "/framed-fine", html_reply(page("Framed", "<h1>Checkout</h1><iframe src=\"/card-fine\"></iframe>"
                                                                     "<iframe src=\"" + other_site + "/fine\"></iframe>")));

    // Each round opens the broken page and then the healthy one with the same options, so giving
    // up site isolation is shown to add the other site's error without adding a false one.
    for (bool isolated : {true, false}) {
        SCOPED_TRACE(isolated ? "site isolation kept" : "site isolation given up");
        SmokeTestOptions options;
        BrowserPlace place;
        place.site_isolation = isolated;
        options.browser = real_browser(place);
        SmokeResult broken = smoke_test_web(url("/framed"), std::chrono::seconds(30), options);
        EXPECT_FALSE(broken.passed);
        EXPECT_EQ(broken.checks.get("no_js_errors"), false);
        std::vector<std::string> sources;
        // An entry starts with the address of the script or page it came from, followed by a
        // space, so cutting at the first space leaves the frame's address, for example the
        // server's own address with "/card".
        for (const auto& e : broken.errors) sources.push_back(e.substr(0, e.find(' ')));
        std::vector<std::string> expected{url("/card")};
        // With isolation kept only the /card error is expected; with it given up, the exception
        // thrown in /chat joins it, making two.
        if (!isolated) expected.push_back(other_site + "/chat");
        // Compared without order because the two frames load side by side and either may report
        // first. The list is still exact: a missing, doubled or extra entry fails.
        EXPECT_THAT(sources, ::testing::UnorderedElementsAreArray(expected)) << ::testing::PrintToString(broken.errors);

        SmokeResult fine = smoke_test_web(url("/framed-fine"), std::chrono::seconds(30), options);
        EXPECT_TRUE(fine.passed) << ::testing::PrintToString(fine.errors);
    }
}

// What a visitor would see as broken, in real Chromium: small pages with the usual faults, and
// healthy pages that only look alarming at first paint or in the console. Every fault is caught
// and no healthy page is flagged. The second server stands for another site (a third-party script).
class VisitorView : public ::testing::Test {
protected:
    // The other server is created before the routes are written because the /third-party-404 page
    // has that server's address, with its port, built into its script tag.
    static void SetUpTestSuite() {
        testing::adopt_orphans();
        site_ = std::make_unique<FakeHttpServer>();
        other_ = std::make_unique<FakeHttpServer>();
        FakeHttpServer& s = *site_;
        // Takes the reply by value and returns the changed copy, so a delayed answer can be
        // written inside the route call without a named variable.
        auto later = [](Reply reply, int ms) {
            reply.delay = std::chrono::milliseconds(ms);
            return reply;
        };
        // A 1x1 GIF.
        Reply gif;
        // The length is given because the data holds zero bytes: built from the bare literal, the
        // string would end at the first one, after seven bytes, and /normal would show a broken
        // image.
        gif.body = std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,"
                               "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                               43);
        gif.content_type = "image/gif";
        s.route("GET", "/img/logo.gif", gif);
        auto typed = [](std::string body, std::string type) {
            Reply reply;
            reply.body = std::move(body);
            reply.content_type = std::move(type);
            return reply;
        };
        s.route("GET", "/static/shop.css", typed("h1 { color: #333; }", "text/css"));
        s.route("GET", "/static/shop.js", typed("window.shopReady = true;", "text/javascript"));
        // The short delay means the page is first painted with its "…" placeholder and filled
        // afterwards, as a page that renders from an API is. The two items are also where the "2
        // items" in the /console-error case comes from.
        s.route("GET", "/api/products", later(json_reply(R"([{"name": "Rye bread"}, {"name": "Croissant"}])"), 100));
        // Two seconds is long enough for a check made right after the load to see only "Loading…".
        // The /late-content page passes only if the smoke test waits for the content to settle.
        s.route("GET", "/api/slow-products", later(json_reply(R"([{"name": "Rye bread"}])"), 2000));
        s.route("GET", "/api/orders", later(json_reply(R"({"detail": "database unavailable"})", 500), 100));
        // A successful answer with null where the page expects a list: the request itself is fine,
        // and the fault appears only when /exception calls forEach on it.
        s.route("GET", "/api/cart", later(json_reply(R"({"items": null})"), 150));
        // HTML where the page asks for JSON. Parsing fails in r.json(), so /rejection ends in a
        // SyntaxError without any failed request.
        s.route("GET", "/api/offers", later(html_reply("<html>maintenance</html>"), 100));
        // A minute's delay stands for an answer that does not come, so the page is still showing
        // its loading text when it is judged.
        s.route("GET", "/api/never", later(json_reply("[]"), 60000));
        s.route("GET", "/api/me", later(json_reply(R"({"detail": "not signed in"})", 401), 50));

        // The product list a healthy page renders from its API.
        const std::string render = R"(<script>
fetch('/api/products').then(function (r) { return r.json(); }).then(function (items) {
  var list = document.getElementById('products');
  list.textContent = '';
  items.forEach(function (p) { var li = document.createElement('li'); li.textContent = p.name; list.appendChild(li); });
});</script>)";

        // Faults.
        s.route("GET", "/blank", html_reply(page("Corner Shop", R"(<div id="root"></div>)")));
        // The spinner has no text, so "Loading…" is all there is to read. The body is not blank,
        // yet it must fail has_content, and the error quotes the text that was found.
        s.route("GET", "/loading-forever", html_reply(page("Corner Shop", R"(<main aria-busy="true">
<div class="spinner" role="progressbar"></div><p>Loading…</p></main>
<script>fetch('/api/never').then(function (r) { return r.json(); });</script>)")));
        // renderCart is called through setTimeout so that its exception is thrown outside the
        // promise chain. It is then reported as a plain "Uncaught TypeError"; thrown inside
        // then(), it would be an "Uncaught (in promise)" one, which the next page covers.
        s.route("GET", "/exception", html_reply(page("Corner Shop", R"(<h1>Your cart</h1><ul id="cart"></ul>
<script>
function renderCart(cart) { cart.items.forEach(function (item) { document.getElementById('cart').append(item.name); }); }
fetch('/api/cart').then(function (r) { return r.json(); }).then(function (cart) { setTimeout(renderCart, 0, cart); });
</script>)")));
        // The chain has no catch, so the failed parse becomes an unhandled rejection. The heading
        // and text are visible, which leaves the console as the only sign of the fault.
        s.route("GET", "/rejection", html_reply(page("Corner Shop", R"(<h1>Offers</h1><p>This week's offers</p>
<script>fetch('/api/offers').then(function (r) { return r.json(); });</script>)")));
        s.route("GET", "/console-error", html_reply(page("Corner Shop", R"(<h1>Shop</h1><ul id="products"><li>…</li></ul>
<script>fetch('/api/products').then(function (r) { return r.json(); }).then(function (items) {
  console.error('widget: no template for ' + items.length + ' items');
});</script>)")));
        // Only /static/shop.js has a route, so /static/app.js answers 404. The text is there
        // without the script, so the failed request is the one thing to find.
        s.route("GET", "/own-script-404", html_reply(page("Corner Shop", R"(<h1>Shop</h1><p>Fresh bread daily.</p>
<script src="/static/app.js"></script>)")));
        // The page catches its own error, so nothing uncaught reaches the console. Two signs
        // remain: the request answered with 500, and the alert banner, which is added 200 ms after
        // the failure. The banner is found only if the page is still watched after the answer has
        // come.
        s.route("GET", "/api-500", html_reply(page("Corner Shop", R"(<h1>Your orders</h1><div id="orders"></div>
<script>fetch('/api/orders').then(function (r) {
  if (!r.ok) throw new Error('HTTP ' + r.status);
  return r.json();
}).catch(function () {
  setTimeout(function () {
    var banner = document.createElement('div');
    banner.setAttribute('role', 'alert');
    banner.textContent = 'Could not load your orders. Please try again later.';
    document.body.insertBefore(banner, document.body.firstChild);
  }, 200);
});</script>)")));
        s.route("GET", "/image-404", html_reply(page("Corner Shop", R"(<h1>Our bakery</h1>
<img src="/img/hero.jpg" width="640" height="320" alt="Fresh bread on the counter"><p>Since 1952.</p>)")));
        // The probe stops at this status, so http_reachable is the only check made and the heading
        // is never searched for error phrases.
        s.route("GET", "/status-500", html_reply(page("Corner Shop", "<h1>Internal Server Error</h1>"), 500));
        // An error page sent without an error status. The phrase is in both title and heading, and
        // the case expects a single error that names the title, not one for each place.
        s.route("GET", "/soft-404", html_reply(page("Page not found", R"(<h1>Page not found</h1>
<p>Sorry, we could not find that page. <a href="/">Back to the shop</a></p>)")));

        // Healthy pages.
        s.route("GET", "/normal", html_reply(page("Corner Shop", R"(<link rel="stylesheet" href="/static/shop.css">
<h1>Corner Shop</h1><img src="/img/logo.gif" width="1" height="1" alt=""><ul id="products"><li>…</li></ul>
<script src="/static/shop.js"></script>)" + render)));
        s.route("GET", "/console-warning", html_reply(page("Corner Shop", R"(<h1>Shop</h1><p>Fresh bread daily.</p>
<script>console.warn('jQuery.fn.size() is deprecated');</script>)")));
        // It starts with the same "Loading…" text as /loading-forever, but the text is replaced
        // after about two seconds. The two pages together fix the rule: the text is a fault when
        // it stays, not when it is seen once.
        s.route("GET", "/late-content", html_reply(page("Corner Shop", R"(<main id="main"><p>Loading…</p></main>
<script>fetch('/api/slow-products').then(function (r) { return r.json(); }).then(function (items) {
  document.getElementById('main').innerHTML = '<h1>Products</h1><ul><li>' + items[0].name + '</li></ul>';
});</script>)")));
        // The 401 is this page's normal way to find out that nobody is signed in, and it leads on
        // to the sign-in form. The answer is therefore expected as a warning and not as a failure.
        s.route("GET", "/account", html_reply(page("Corner Shop", R"(<p>Loading…</p>
<script>fetch('/api/me').then(function (r) { if (r.status === 401) location.replace('/login'); });</script>)")));
        s.route("GET", "/login", html_reply(page("Sign in", R"(<h1>Sign in</h1>
<form><input name="email" placeholder="Email"><input type="password" name="password"><button>Sign in</button></form>)")));
        s.route("GET", "/no-favicon", html_reply("<!doctype html><html><head><title>Corner Shop</title></head>"
                                                 "<body><h1>Corner Shop</h1><p>Fresh bread daily.</p></body></html>"));
        // The raw string is closed and opened again around the other server's address. That server
        // has no route for the script; a missing third-party script leaves the page readable, so
        // it is only worth a warning.
        s.route("GET", "/third-party-404", html_reply(page("Corner Shop", R"(<h1>Corner Shop</h1><p>Fresh bread daily.</p>
<script async src=")" + other_->base_url() + R"(/analytics.js"></script>)")));
    }
    static void TearDownTestSuite() {
        site_.reset();
        other_.reset();
    }
    void TearDown() override {
        auto left = testing::descendants_after_settling(seconds(10));
        EXPECT_TRUE(left.empty()) << "left running:\n" << testing::describe(left);
    }

    static std::unique_ptr<FakeHttpServer> site_;
    static std::unique_ptr<FakeHttpServer> other_;
};
std::unique_ptr<FakeHttpServer> VisitorView::site_;
std::unique_ptr<FakeHttpServer> VisitorView::other_;

TEST_F(VisitorView, EveryFaultIsCaughtAndNoHealthyPageIsFlagged) {
    // A healthy page has an empty failing list but may still have an entry in errors, since
    // warnings are reported there too.
    struct Case {
        const char* path;
        std::vector<std::string> failing;  // the checks that fail; none for a healthy page
        std::vector<std::string> errors;   // all of errors; "*text": ends with text, "*text*": holds it
        // Shows that the page's script really ran. Without it, a healthy verdict could also come
        // from a page whose request was never made, and the case would prove nothing.
        std::string site_asked = "";       // a request the page made, seen by the site
        std::string other_asked = "";      // ... seen by the other site
    };
    const std::string other = other_->base_url();
    const std::vector<Case> cases = {
        // Faults.
        {"/blank", {"has_content"}, {"No visible content: the page is blank"}},
        {"/loading-forever", {"has_content"}, {"No visible content: the page shows only \"Loading…\""}},
        {"/exception", {"no_js_errors"}, {"*Uncaught TypeError: Cannot read properties of null (reading 'forEach')"},
         "/api/cart"},
        {"/rejection", {"no_js_errors"}, {"*Uncaught (in promise) SyntaxError*"}, "/api/offers"},
        {"/console-error", {"no_js_errors"}, {"*widget: no template for 2 items*"}, "/api/products"},
        {"/own-script-404", {"no_js_errors"}, {"GET /static/app.js answered 404"}, "/static/app.js"},
        {"/api-500",
         {"no_js_errors", "no_error_page"},
         {"GET /api/orders answered 500", "Error banner shown: \"Could not load your orders. Please try again later.\""},
         "/api/orders"},
        {"/image-404", {"no_js_errors"}, {"GET /img/hero.jpg answered 404"}, "/img/hero.jpg"},
        {"/status-500", {"http_reachable"}, {"HTTP 500"}},
        {"/soft-404", {"no_error_page"}, {"Error page detected in the title: \"Page not found\""}},
        // Healthy pages.
        {"/normal", {}, {}, "/api/products"},
        {"/console-warning", {}, {}},
        {"/late-content", {}, {}, "/api/slow-products"},
        {"/account", {}, {"Warning: /api/me answered 401 (not counted: the rendered page does not depend on it)"}, "/login"},
        {"/no-favicon", {}, {}, "/favicon.ico"},
        {"/third-party-404",
         {},
         {"Warning: GET " + other + "/analytics.js did not load (not counted: another origin)"},
         "",
         "/analytics.js"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        site_->clear_requests();
        other_->clear_requests();
        const SmokeResult r = smoke_test_web(site_->base_url() + c.path);
        const std::string seen = to_plain_text(r.to_json());
        // passed depends on the failed checks and not on the errors being empty: /account and
        // /third-party-404 each have a warning line and still pass.
        EXPECT_EQ(r.passed, c.failing.empty()) << seen;
        // Gathered in the order the checks were made, so a case with two failures must list them
        // that way: /api-500 names no_js_errors before no_error_page. A check that was never made
        // is not counted as failing.
        std::vector<std::string> failing;
        for (const auto& [key, value] : r.checks.entries())
            if (!value) failing.push_back(key);
        EXPECT_EQ(failing, c.failing) << seen;
        // One line per failed check (and per warning), each naming its evidence.
        ASSERT_EQ(r.errors.size(), c.errors.size()) << seen;
        // The sizes were asserted equal just before, which is what makes r.errors[i] valid for
        // every index here.
        for (std::size_t i = 0; i < c.errors.size(); ++i) {
            const std::string& want = c.errors[i];
            // The form with two stars has to be tried first, because it also begins with a star
            // and would otherwise be taken for the "ends with" form, with its last star compared
            // as text. An entry without stars must match exactly.
            if (want.front() == '*' && want.back() == '*')
                EXPECT_THAT(r.errors[i], HasSubstr(want.substr(1, want.size() - 2))) << seen;
            else if (want.front() == '*')
                EXPECT_THAT(r.errors[i], ::testing::EndsWith(want.substr(1))) << seen;
            else
                EXPECT_EQ(r.errors[i], want) << seen;
        }
        if (!c.site_asked.empty()) EXPECT_FALSE(site_->requests_to(c.site_asked).empty());
        if (!c.other_asked.empty()) EXPECT_FALSE(other_->requests_to(c.other_asked).empty());
    }
}

TEST(MissingFavicon, OnlyTheFailedIconRequestIsLeftOut) {
    const std::string not_found = " - Failed to load resource: the server responded with a status of 404 (Not Found)";
    struct Case {
        std::string source, message;
        bool left_out;
    };
    // Left out is only a "network" entry whose path ends in /favicon.ico, with or without a query,
    // and whose status says the icon is not there, 404 or 410. A 500, a refused connection, a
    // lookalike name such as myfavicon.ico, or the same text printed by a script still counts.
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
        // ConsoleEntry takes the message before the source, the reverse of the order in Case. Both
        // are strings, so swapping them would compile and quietly test the wrong thing.
        EXPECT_EQ(is_missing_favicon(ConsoleEntry{"SEVERE", c.message, c.source, 0}), c.left_out);
    }
}

// First the raw console entry is checked against is_missing_favicon, then the whole smoke test is
// run on the same page. If the browser changes how it words the entry, the first part shows it
// directly.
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
        // The session is closed before the assertions, because a failing ASSERT leaves the test at
        // once.
        session.quit();
        ASSERT_EQ(severe.size(), 1u);
        EXPECT_EQ(severe[0].source, "network");
        EXPECT_THAT(severe[0].message, StartsWith(url("/favicon.ico") + " "));
        EXPECT_TRUE(is_missing_favicon(severe[0])) << severe[0].message;
    }
    // The session above has already asked for /plain. Without this, the count of browser requests
    // below would be two and not one.
    server_->clear_requests();

    SmokeResult r = smoke_test_web(url("/plain"));
    EXPECT_TRUE(r.passed) << ::testing::PrintToString(r.errors);
    EXPECT_TRUE(r.errors.empty()) << ::testing::PrintToString(r.errors);
    EXPECT_EQ(r.checks.get("no_js_errors"), true);
    EXPECT_EQ(browser_requests("/plain").size(), 1u);
    // The icon was in fact asked for and missing during the smoke test, so the pass comes from
    // leaving the entry out and not from the entry never having been there.
    EXPECT_FALSE(browser_requests("/favicon.ico").empty());
}

// The counterpart to the favicon test: both pages carry an icon and visible text, so the one
// missing resource is the only cause of failure, and has_content must stay true.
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
        // Named after what failed.
        EXPECT_THAT(r.errors, ElementsAre("GET " + c.resource + " answered 404"));
        // The probe fetches the page but not what the page refers to, so this one request shows
        // that the browser itself tried to load the resource.
        EXPECT_EQ(browser_requests(c.resource).size(), 1u);
    }
}

// The load time is set but the title is not, so the run got past the load and stopped at the wait
// for the body, before the title was read.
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

// The checks show the order of the steps: the title is read, then the console is judged, and only
// then is the body looked up. The getter removes the body at the first of these, so no_js_errors
// is still recorded as true, while has_content and no_error_page are never reached.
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
    // The browser is looked for in a directory that does not exist, so the start fails wherever
    // the test runs, even on a machine with Chromium installed.
    options.browser = real_browser(BrowserPlace{"", "/nonexistent"});
    SmokeResult r = smoke_test_web(url("/home"), std::chrono::seconds(30), options);

    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.status_code, 200);
    EXPECT_EQ(r.title, std::nullopt);
    EXPECT_EQ(r.load_time_ms, std::nullopt);
    // page_loads is recorded as false even though no page was ever opened. A browser that cannot
    // start is thus reported as a failed check, next to the probe's result, and does not come out
    // as an exception.
    EXPECT_EQ(checks_of(r), (Checks{{"http_reachable", true}, {"page_loads", false}}));
    ASSERT_EQ(r.errors.size(), 1u) << ::testing::PrintToString(r.errors);
    EXPECT_THAT(r.errors[0], StartsWith("Selenium error: "));
    // The probe's single request had already succeeded, which is why the status is 200 above. The
    // failed start leads neither to a second probe nor to any request from a browser.
    EXPECT_EQ(probe_requests("/home"), 1u);
    EXPECT_TRUE(browser_requests("/home").empty());
}

}  // namespace
}  // namespace smoke
