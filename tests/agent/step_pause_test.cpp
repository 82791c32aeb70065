// SMOKE_STEP_PAUSE from the settings to the replay engine, in real Chromium against the stand-in's
// sample shop: with "auto" the pages that take their time (content that comes late, a confirmation
// that waits for a slow API answer, a text that comes a while after a click) pass as they do with the
// fixed 500 ms pause, and only the steps that act on the page are followed by a wait.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "agent/agent_config.hpp"
#include "agent/agent_main.hpp"
#include "replayer/replay_engine.hpp"
#include "services/browser/browser_session.hpp"
#include "settings/settings.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/relay_browser.hpp"
#include "tools/standin/sample_app.hpp"

namespace smoke {
namespace {

struct Case {
    const char* label;
    std::string step_pause;  // SMOKE_STEP_PAUSE
    std::size_t page;        // in standin::delayed_page_plans
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class StepPauseSetting : public ::testing::TestWithParam<Case> {};

TEST_P(StepPauseSetting, DelayedPagesPass) {
    const Case& c = GetParam();
    testing::FakeHttpServer server;
    standin::attach_sample_app(server);
    AgentConfig config = agent_config(load_settings({{"SMOKE_STEP_PAUSE", c.step_pause}}, std::nullopt));
    config.plans_dir = "/nonexistent-plans";
    CycleOperations ops = default_operations(config);
    const auto plans = standin::delayed_page_plans(server.base_url());
    ASSERT_LT(c.page, plans.size());

    ReplayResult result = ops.replay_plan(Plan::from_json(plans[c.page].plan), true, nullptr);

    EXPECT_TRUE(result.all_passed) << to_line_text(result.to_json());
    // The order was sent exactly once whatever the pause.
    EXPECT_EQ(server.requests_to("/app/api/order").size(), c.page == 1 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Replays, StepPauseSetting,
    ::testing::Values(Case{"auto_late_content", "auto", 0}, Case{"auto_slow_confirmation", "auto", 1},
                      Case{"auto_text_after_the_click", "auto", 2}, Case{"fixed_500_late_content", "500", 0},
                      Case{"fixed_500_slow_confirmation", "500", 1}, Case{"fixed_500_text_after_the_click", "500", 2},
                      // Without a pause the text assertion itself waits for the confirmation.
                      Case{"no_pause_slow_confirmation_waited_for_by_the_assertion", "0", 1}),
    [](const auto& info) { return std::string(info.param.label); });

Json step(std::initializer_list<std::pair<const char*, std::string>> members) {
    Json s = Json::object();
    for (const auto& [k, v] : members) s[k] = v;
    return s;
}

// What the engine asks of the page with "auto": a navigation, a click, a typed text and a choice are
// each followed by one settle wait; an assertion or a wait for an element by none.
TEST(StepPauseAuto, OnlyStepsThatActOnThePageAreFollowedByAWait) {
    testing::FakeHttpServer server;
    standin::attach_sample_app(server);
    const std::string base = server.base_url();
    Json steps = Json::array({step({{"action", "navigate"}, {"url", base + "/app/"}}),
                              step({{"action", "assert"}, {"selector", "#heading"}, {"check", "text"}}),
                              step({{"action", "assert"}, {"selector", "#products .product"}}),
                              step({{"action", "click"}, {"selector", "#nav-form"}}),
                              step({{"action", "wait"}, {"selector", "#order"}}),
                              step({{"action", "type"}, {"selector", "#name"}, {"value", "Ada"}}),
                              step({{"action", "select"}, {"selector", "#size"}, {"value", "large"}}),
                              step({{"action", "click"}, {"selector", "#submit"}}),
                              step({{"action", "assert"}, {"selector", "#confirmation"}, {"check", "text"},
                                    {"value", "Thank you, Ada! Your large order is confirmed."}})});
    std::shared_ptr<std::vector<std::string>> calls;
    ReplayOptions options;
    options.step_pause.settle = true;
    options.browser = [&calls](bool headless, const StopToken& stop) -> std::unique_ptr<Browser> {
        auto relay = std::make_unique<testing::RelayBrowser>(real_browser()(headless, stop));
        calls = relay->calls;
        return relay;
    };

    ReplayResult result = replay_plan_with(Plan::from_json(Json{{"name", "sample"}, {"steps", steps}}), true, options);

    EXPECT_TRUE(result.all_passed) << to_line_text(result.to_json());
    ASSERT_TRUE(calls);
    const std::vector<std::string> expected = {
        "open", "async script",  // navigate
        "wait",                  // assert text
        "wait",                  // assert visible
        "wait", "async script",  // click
        "wait",                  // wait
        "wait", "async script",  // type
        "wait", "async script",  // select
        "wait", "async script",  // click
        "wait",                  // assert text
    };
    EXPECT_EQ(*calls, expected);
}

}  // namespace
}  // namespace smoke
