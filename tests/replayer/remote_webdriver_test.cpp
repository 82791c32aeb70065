// Sessions on a remote WebDriver endpoint (WEBDRIVER_URL): created there with the usual capabilities,
// no local driver started, a missing console-log command read as no entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "replayer/replay_engine.hpp"
#include "replayer/smoke_test_web.hpp"
#include "services/browser/browser_session.hpp"
#include "testing/child_process.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/ports.hpp"
#include "testing/process_probe.hpp"
#include "testing/temp_dir.hpp"

namespace smoke {
namespace {

using testing::FakeHttpServer;
using testing::json_reply;
using namespace std::chrono_literals;


// Counts the live processes descending from this test process whose command line mentions
// chromedriver. The tests use it to show that a remote session starts no driver here, either by
// expecting zero or by comparing with a count taken earlier when the test runs a driver of its
// own.
std::size_t chromedrivers_below_us() {
    auto all = testing::live_descendants();
    return std::count_if(all.begin(), all.end(),
                         [](const auto& p) { return p.cmdline.find("chromedriver") != std::string::npos; });
}

// Plays the endpoint with canned replies, runs one session from creation to quit, and then judges
// it by the requests that arrived and the debug lines that were logged.
TEST(RemoteWebDriver, SessionGoesToTheEndpointAndAMissingConsoleLogReadsEmpty) {
    FakeHttpServer grid;
    // The id in this reply decides the paths of all later requests, so the s1 in the routes below
    // must match it.
    grid.route("POST", "/wd/hub/session",
               json_reply(R"({"value": {"sessionId": "s1", "capabilities": {"browserName": "chrome"}}})"));
    const std::string unknown = R"({"value": {"error": "unknown command", "message": "no such route"}})";
    // Both log paths answer unknown command, so the session runs out of alternatives and has to
    // settle for an empty log.
    grid.route("POST", "/wd/hub/session/s1/se/log", json_reply(unknown, 404));
    grid.route("POST", "/wd/hub/session/s1/log", json_reply(unknown, 404));
    grid.route("DELETE", "/wd/hub/session/s1", json_reply(R"({"value": null})"));
    // The trailing slash is deliberate: the expected paths further down have a single slash before
    // session, so the address must be joined without doubling it.
    const BrowserPlace remote{grid.base_url() + "/wd/hub/", ""};
    // The line counted at the end is looked for among debug output, so the level is lowered while
    // the session runs and set to info again after quit for the tests that follow.
    log::set_root_level(log::Level::debug);
    testing::LogCapture capture;

    BrowserSession session = create_driver(/*headless=*/true, {}, remote);
    EXPECT_EQ(chromedrivers_below_us(), 0u);
    EXPECT_TRUE(session.console_log().empty());
    EXPECT_TRUE(session.console_log().empty());
    // Must come before the requests are read, or the closing DELETE would be missing from the
    // list.
    session.quit();
    log::set_root_level(log::Level::info);

    auto requests = grid.requests();
    std::vector<std::string> seen;
    for (const auto& r : requests) seen.push_back(r.method + " " + r.target);
    // The second read asks nobody: the endpoint already said it has no log.
    EXPECT_EQ(seen, (std::vector<std::string>{"POST /wd/hub/session", "POST /wd/hub/session/s1/se/log",
                                              "POST /wd/hub/session/s1/log", "DELETE /wd/hub/session/s1"}));
    // The first request is the one that created the session, as the list above shows, so its body
    // holds the capabilities that were asked for.
    Json body = parse_json(requests[0].body);
    const Json& chrome = body["capabilities"]["alwaysMatch"]["goog:chromeOptions"];
    EXPECT_FALSE(chrome.contains("binary"));  // the endpoint's own browser
    auto args = chrome["args"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(args.begin(), args.end(), "--headless=new"), args.end());
    EXPECT_NE(std::find(args.begin(), args.end(), "--window-size=1920,1080"), args.end());
    EXPECT_EQ(body["capabilities"]["alwaysMatch"]["goog:loggingPrefs"]["browser"], "ALL");
    auto debug = capture.lines_of("smoke-test.browser");
    // Exactly one line for two reads: the missing log is reported when it is discovered and not
    // again on each read.
    EXPECT_EQ(std::count_if(debug.begin(), debug.end(),
                            [](const std::string& l) { return l.find("has no console log") != std::string::npos; }),
              1)
        << ::testing::PrintToString(debug);
}

// The address has a host, port and path but no scheme, an easy slip when setting the variable. The
// message has to name the variable and quote the value.
TEST(RemoteWebDriver, AddressThatIsNotHttpIsAClearError) {
    try {
        create_driver(true, {}, BrowserPlace{"grid:4444/wd/hub", ""});
        // Reached only if no exception was thrown; it records the failure and returns, so a
        // silently accepted address cannot pass.
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "WEBDRIVER_URL must be an http:// or https:// address, not 'grid:4444/wd/hub'");
    }
}

// A ChromeDriver started apart, under a path prefix as a grid hub has one: the generic smoke test
// and a replay pass through it, and no driver of our own starts.
TEST(RemoteWebDriver, SmokeTestAndReplayPassThroughASeparateChromeDriver) {
    FakeHttpServer site;
    site.route("GET", "/shop", testing::html_reply("<!doctype html><html><head><title>Shop</title>"
                                                   "<link rel=\"icon\" href=\"data:,\"></head>"
                                                   "<body><h1 id=\"title\">Shop</h1></body></html>"));
    // The paragraph starts as "none" and changes to the file's name as soon as the input receives
    // one, which lets the last step of the upload plan see whether anything reached the browser.
    site.route("GET", "/upload", testing::html_reply("<!doctype html><html><head><link rel=\"icon\" href=\"data:,\">"
                                                     "</head><body><input type=\"file\" id=\"file\"><p id=\"chosen\">none"
                                                     "</p><script>document.getElementById('file').onchange = (e) => "
                                                     "{ document.getElementById('chosen').textContent = "
                                                     "e.target.files[0].name; };</script></body></html>"));
    const int port = testing::free_port();
    testing::ChildOptions options;
    // The url-base has to equal the path at the end of hub below, otherwise the status probe and
    // every session request would miss the driver's routes.
    options.argv = {"/usr/bin/chromedriver", "--port=" + std::to_string(port), "--url-base=/wd/hub"};
    options.out = testing::ChildOutput::discard();
    options.err = testing::ChildOutput::discard();
    testing::ChildProcess driver(std::move(options));
    const std::string hub = "http://127.0.0.1:" + std::to_string(port) + "/wd/hub";
    // The driver needs a moment before it listens. Up to 500 tries with 20 ms between them give it
    // at least 10 seconds; a refused connection throws Error and just counts as not ready yet. If
    // it never answers, the loop ends quietly and the checks below fail instead.
    for (int i = 0; i < 500; ++i) {
        HttpClientOptions probe_options;
        probe_options.base_url = hub;
        try {
            HttpClient probe(probe_options);
            HttpRequest status;
            status.url = "/status";
            if (probe.send(status).status == 200) break;
        } catch (const Error&) {
        }
        std::this_thread::sleep_for(20ms);
    }
    // Taken after the driver is up, so it is part of the baseline; the final check expects the
    // same number after one smoke test and two replays.
    const std::size_t drivers_before = chromedrivers_below_us();  // the one started above

    SmokeTestOptions smoke_options;
    smoke_options.browser = real_browser(BrowserPlace{hub, ""});
    SmokeResult smoke = smoke_test_web(site.base_url() + "/shop", std::chrono::seconds(30), smoke_options);
    EXPECT_TRUE(smoke.passed) << to_plain_text(smoke.to_json());

    Json plan = {{"name", "remote"},
                 {"steps", Json::array({Json{{"action", "navigate"}, {"url", site.base_url() + "/shop"}},
                                        Json{{"action", "assert"}, {"selector", "#title"}, {"check", "text"},
                                             {"value", "Shop"}}})}};
    ReplayOptions replay_options;
    replay_options.browser = real_browser(BrowserPlace{hub, ""});
    ReplayResult run = replay_plan_with(Plan::from_json(plan), true, replay_options);
    EXPECT_TRUE(run.all_passed) << to_plain_text(run.to_json());

    // A ChromeDriver reached as a remote end has no file upload of its own: the upload step fails
    // saying so, and never types this machine's path into the remote browser.
    testing::TempDir files{"remote-upload"};
    // The plan names the file only as stock.csv, and files_dir, set below, is the directory it is
    // found in, so the step fails at the endpoint and not for want of a file.
    files.write("stock.csv", "sku\n");
    Json upload = {{"name", "remote upload"},
                   {"steps", Json::array({Json{{"action", "navigate"}, {"url", site.base_url() + "/upload"}},
                                          Json{{"action", "upload"}, {"selector", "#file"}, {"value", "stock.csv"}},
                                          Json{{"action", "assert"}, {"selector", "#chosen"}, {"check", "text"},
                                               {"value", "none"}}})}};
    replay_options.files_dir = files.path();
    run = replay_plan_with(Plan::from_json(upload), true, replay_options);
    // Three results also show that the replay goes on after the failed upload; the assert is fatal
    // because the lines below index into them.
    ASSERT_EQ(run.step_results.size(), 3u) << to_plain_text(run.to_json());
    EXPECT_EQ(run.step_results[1].error, "the WebDriver endpoint " + hub +
                                             " cannot receive files (unknown command), so 'stock.csv' cannot be uploaded");
    // Still reading "none" means that the file input never changed.
    EXPECT_TRUE(run.step_results[2].ok) << to_plain_text(run.to_json());
    EXPECT_EQ(chromedrivers_below_us(), drivers_before);
}

}  // namespace
}  // namespace smoke
