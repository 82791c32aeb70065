// The emergency stop on SIGINT/SIGTERM. It is final for the process, so it has a binary of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <thread>

#include "core/errors.hpp"
#include "services/browser/browser_session.hpp"
#include "testing/process_probe.hpp"
#include "testing/fake_http_server.hpp"

namespace smoke {
namespace {

using ::testing::HasSubstr;

TEST(BrowserAbort, KillsRunningSessionsFailsBlockedCallsAndRefusesNewSessions) {
    testing::adopt_orphans();
    testing::PrivateTmpdir tmp;
    testing::FakeHttpServer server;
    server.route("GET", "/page", testing::html_reply("<title>ok</title><link rel=\"icon\" href=\"data:,\"><p>ok</p>"));
    // Answers long after the test would otherwise have given up.
    testing::Reply stalled = testing::html_reply("<title>late</title>");
    stalled.delay = std::chrono::seconds(120);
    server.route("GET", "/stalled", stalled);

    BrowserSession busy = create_driver(true);
    BrowserSession idle = create_driver(true);
    busy.set_page_load_timeout(std::chrono::seconds(300));
    idle.open(server.base_url() + "/page");

    std::string blocked_error;
    std::thread caller([&] {
        try {
            busy.open(server.base_url() + "/stalled");
            blocked_error = "(the page opened)";
        } catch (const std::exception& e) {
            blocked_error = e.what();
        }
    });
    // Once the browser has asked for the page, the call is blocked in the driver.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server.requests_to("/stalled").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool blocked = server.requests_to("/stalled").size() == 1;

    abort_all_browser_sessions();
    caller.join();
    ASSERT_TRUE(blocked) << "the browser never asked for the stalled page";
    EXPECT_THAT(blocked_error, HasSubstr("browser session aborted"));

    try {
        idle.title();
        ADD_FAILURE() << "an aborted session should refuse commands";
    } catch (const WebDriverError& e) {
        EXPECT_THAT(std::string(e.what()), HasSubstr("browser session aborted"));
    }
    // Quitting what the stop already ended is quiet.
    EXPECT_NO_THROW(busy.quit());
    EXPECT_NO_THROW(idle.quit());

    try {
        create_driver(true);
        ADD_FAILURE() << "no session may start after the stop";
    } catch (const Error& e) {
        EXPECT_THAT(std::string(e.what()), HasSubstr("aborted"));
    }

    auto left = testing::descendants_after_settling(std::chrono::seconds(10));
    EXPECT_TRUE(left.empty()) << testing::describe(left);
    // The killed browsers' profiles went with the sessions.
    EXPECT_THAT(tmp.contents(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace smoke
