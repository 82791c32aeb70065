// The next plan's browser started ahead, in real Chromium: each plan still gets a fresh session of its
// own, and a session started ahead that nobody takes ends cleanly, at the end of a series or on the
// agent's stop, leaving no process and no temporary file behind.
#include "services/browser/session_lookahead.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "services/browser/browser_session.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/process_probe.hpp"

namespace smoke {
namespace {

using std::chrono::seconds;

const char* kPage = R"(<!doctype html><html><head><title>Ahead</title><link rel="icon" href="data:,"></head>
<body><p id="x">ready</p></body></html>)";

// Processes that are a browser's main process or a driver.
int browsers_and_drivers() {
    int n = 0;
    for (const auto& p : testing::live_descendants()) {
        bool driver = p.cmdline.find("chromedriver") != std::string::npos;
        bool browser = p.cmdline.find("--remote-debugging-port") != std::string::npos &&
                       p.cmdline.find("--type=") == std::string::npos;
        n += driver || browser ? 1 : 0;
    }
    return n;
}

class Lookahead : public ::testing::Test {
protected:
    void SetUp() override {
        testing::adopt_orphans();
        server.route("GET", "/page", testing::html_reply(kPage));
    }
    void expect_nothing_left() {
        auto left = testing::descendants_after_settling(seconds(10));
        EXPECT_TRUE(left.empty()) << testing::describe(left);
        EXPECT_THAT(tmp.contents(), ::testing::IsEmpty());
    }

    testing::PrivateTmpdir tmp;
    testing::FakeHttpServer server;
};

// Two plans: the second one's session is started while the first one's is in use, and it is another
// session, which works like any.
TEST_F(Lookahead, TheSecondSessionIsAFreshOneStartedWhileTheFirstRuns) {
    auto lookahead = SessionLookahead::create(real_browser(), {});
    lookahead->expect(2);
    BrowserFactory open = lookahead->factory();
    std::unique_ptr<Browser> first = open(true, {});
    EXPECT_EQ(lookahead->started_ahead(), 1u);
    first->open(server.base_url() + "/page");
    const std::string first_id = dynamic_cast<BrowserSession&>(*first).session_id();
    first->quit();

    std::unique_ptr<Browser> second = open(true, {});
    const std::string second_id = dynamic_cast<BrowserSession&>(*second).session_id();
    EXPECT_FALSE(second_id.empty());
    EXPECT_NE(second_id, first_id);
    second->set_page_load_timeout(seconds(30));
    second->open(server.base_url() + "/page");
    EXPECT_EQ(second->find_element(By::css_selector, "#x").text(), "ready");
    // No third plan: nothing more was started.
    EXPECT_EQ(lookahead->started_ahead(), 1u);
    second->quit();
    lookahead->finish();
    EXPECT_EQ(lookahead->discarded(), 0u);
    expect_nothing_left();
}

// A series that ends before it asks for the session started ahead: finish quits it.
TEST_F(Lookahead, AnUnusedSessionIsQuitWhenTheSeriesEnds) {
    auto lookahead = SessionLookahead::create(real_browser(), {});
    lookahead->expect(3);
    std::unique_ptr<Browser> first = lookahead->factory()(true, {});
    first->quit();
    lookahead->finish();
    EXPECT_EQ(lookahead->started_ahead(), 1u);
    EXPECT_EQ(lookahead->discarded(), 1u);
    EXPECT_EQ(browsers_and_drivers(), 0);
    expect_nothing_left();
}

// The agent's stop (SIGTERM) while the session ahead is starting or waiting: it ends with the rest,
// and a series that then ends finds nothing to wait for.
TEST_F(Lookahead, TheStopEndsTheSessionStartedAhead) {
    StopSource stop;
    auto lookahead = SessionLookahead::create(real_browser(), stop.get_token());
    lookahead->expect(2);
    std::unique_ptr<Browser> first = lookahead->factory()(true, stop.get_token());
    EXPECT_EQ(lookahead->started_ahead(), 1u);
    stop.request_stop();
    first.reset();
    lookahead.reset();  // the last owner: what was started ahead is ended, not left behind
    expect_nothing_left();
}

}  // namespace
}  // namespace smoke
