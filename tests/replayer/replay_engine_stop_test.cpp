// The replay engine with a fake browser: the commands a plan turns into, and a stop that ends the run
// where it is. The real-Chromium cases are in replay_engine_test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "core/stop.hpp"
#include "replayer/replay_engine.hpp"
#include "testing/fake_browser.hpp"
#include "testing/log_capture.hpp"

namespace smoke {
namespace {

using namespace std::chrono_literals;
using smoke::testing::FakeBrowsers;
using smoke::testing::FakePage;
using smoke::testing::LogCapture;
using ::testing::ElementsAre;

const std::string kShop = "http://shop.test/";

FakeBrowsers shop_browsers() {
    FakeBrowsers browsers;
    browsers.page(kShop, FakePage{"Shop", {{"#title", "Shop"}, {"#buy", ""}, {"#qty", ""}, {"#size", ""}}, {}});
    browsers.hang_on("#slow");
    return browsers;
}

Json plan_of(Json steps) { return Json{{"name", "shop"}, {"steps", std::move(steps)}}; }

TEST(ReplayEngineSeam, EachStepBecomesItsBrowserCommands) {
    FakeBrowsers browsers = shop_browsers();
    ReplayOptions options;
    options.browser = browsers.factory();
    options.pause = [](int, std::chrono::milliseconds) {};
    Json plan = plan_of(Json::array({
        Json{{"action", "navigate"}, {"url", kShop}},
        Json{{"action", "click"}, {"selector", "#buy"}},
        Json{{"action", "type"}, {"selector", "#qty"}, {"value", "2"}},
        Json{{"action", "select"}, {"selector", "#size"}, {"value", "L"}},
        Json{{"action", "wait"}, {"selector", "#title"}},
        Json{{"action", "assert"}, {"selector", "#title"}},
        Json{{"action", "assert"}, {"selector", "#title"}, {"check", "text"}},
        Json{{"action", "note"}},
        Json{{"action", "assert"}, {"selector", "#gone"}, {"check", "text"}},
    }));
    ReplayResult result = replay_plan_with(Plan::from_json(plan), true, options);

    const std::vector<std::string> expected = {
        "open browser headless", "page load limit 30s", "navigate " + kShop,
        "wait #buy clickable", "click #buy",
        "wait #qty present", "clear #qty", "type #qty 2",
        "wait #size present", "select #size L",
        "wait #title present",
        "wait #title visible",
        "wait #title present", "text #title",
        "wait #gone present",
        "quit"};
    EXPECT_EQ(browsers.commands(), expected);
    EXPECT_EQ(result.passed, 8);
    EXPECT_EQ(result.failed, 1);
    EXPECT_EQ(result.step_results.at(6).actual, "Shop");
    EXPECT_THAT(result.errors, ElementsAre("Step 9 (assert): timeout: css selector \"#gone\" was not present within 10000 ms"));
}

// A stop ends the run at once: the step in hand is abandoned, no further step runs or is logged, the
// browser is closed, and the call throws instead of returning a result.
TEST(ReplayEngineSeam, StopEndsTheRunWhereItIs) {
    Json many = Json::array({Json{{"action", "navigate"}, {"url", kShop}}, Json{{"action", "wait"}, {"selector", "#slow"}}});
    for (int i = 0; i < 50; ++i) many.push_back(Json{{"action", "navigate"}, {"url", kShop}});

    struct Case {
        std::string name;
        // Requests the stop from the test thread once the run has reached the point of the case.
        std::function<void(FakeBrowsers&, StopSource&)> stop_when;
        bool stop_in_first_pause;
        std::vector<std::string> commands;
        std::vector<std::string> replayer_lines;
    };
    const std::vector<Case> cases = {
        {"before the run", [](FakeBrowsers&, StopSource&) {}, false, {}, {}},
        {"in a step's wait",
         [](FakeBrowsers& b, StopSource& s) {
             ASSERT_TRUE(b.wait_for_command("wait #slow present", 30s));
             s.request_stop();
         },
         false,
         {"open browser headless", "page load limit 30s", "navigate " + kShop, "wait #slow present", "quit"},
         {"INFO Step 1: Navigate to " + kShop, "INFO Step 2: Wait for #slow"}},
        {"in the pause after a step", [](FakeBrowsers&, StopSource&) {}, true,
         {"open browser headless", "page load limit 30s", "navigate " + kShop, "quit"},
         {"INFO Step 1: Navigate to " + kShop}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBrowsers browsers = shop_browsers();
        StopSource stop;
        LogCapture logs{std::string(REPLAYER_LOGGER)};
        ReplayOptions options;
        options.browser = browsers.factory();
        options.stop = stop.get_token();
        if (c.stop_in_first_pause) options.pause = [&stop](int, std::chrono::milliseconds) { stop.request_stop(); };

        if (c.commands.empty()) stop.request_stop();
        auto run = std::async(std::launch::async, [&] { return replay_plan_with(Plan::from_json(plan_of(many)), true, options); });
        c.stop_when(browsers, stop);
        // A guard against a hang; not a measure of speed.
        ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
        EXPECT_THROW(run.get(), StoppedError);
        EXPECT_EQ(browsers.commands(), c.commands);
        EXPECT_EQ(logs.lines(), c.replayer_lines);
    }
}

}  // namespace
}  // namespace smoke
