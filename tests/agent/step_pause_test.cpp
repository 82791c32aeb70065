// SMOKE_STEP_PAUSE from the settings to the replay engine, in real Chromium against the stand-in's
// sample shop: with "auto" the pages that take their time (content that comes late, a confirmation
// that waits for a slow API answer) pass as they do with the fixed 500 ms pause, while no pause at
// all reads the confirmation before it is there.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "agent/agent_config.hpp"
#include "agent/agent_main.hpp"
#include "settings/settings.hpp"
#include "testing/fake_http_server.hpp"
#include "tools/standin/sample_app.hpp"

namespace smoke {
namespace {

Json step(std::initializer_list<std::pair<const char*, std::string>> members) {
    Json s = Json::object();
    for (const auto& [k, v] : members) s[k] = v;
    return s;
}

// Today's offer appears 1.5 s after its page has loaded.
Plan late_content(const std::string& base) {
    Json steps = Json::array({step({{"action", "navigate"}, {"url", base + "/app/"}}),
                              step({{"action", "click"}, {"selector", "#nav-delayed"}}),
                              step({{"action", "wait"}, {"selector", "#late"}}),
                              step({{"action", "assert"}, {"selector", "#late"}, {"check", "text"}, {"value", "price of one"}})});
    return Plan::from_json(Json{{"name", "late content"}, {"steps", steps}});
}

// The confirmation shows the API's answer, which comes after kSlowOrderAnswer; the assert reads the
// text at once.
Plan slow_confirmation(const std::string& base) {
    Json steps = Json::array({step({{"action", "navigate"}, {"url", base + "/app/slow-order"}}),
                              step({{"action", "type"}, {"selector", "#name"}, {"value", "Ada"}}),
                              step({{"action", "click"}, {"selector", "#submit"}}),
                              step({{"action", "assert"}, {"selector", "#confirmation"}, {"check", "text"},
                                    {"value", "confirmed for Ada"}})});
    return Plan::from_json(Json{{"name", "slow confirmation"}, {"steps", steps}});
}

struct Case {
    const char* label;
    std::string step_pause;  // SMOKE_STEP_PAUSE
    Plan (*plan)(const std::string& base);
    bool passes;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class StepPauseSetting : public ::testing::TestWithParam<Case> {};

TEST_P(StepPauseSetting, DelayedPagesAsThePauseAllows) {
    const Case& c = GetParam();
    testing::FakeHttpServer server;
    standin::attach_sample_app(server);
    AgentConfig config = agent_config(load_settings({{"SMOKE_STEP_PAUSE", c.step_pause}}, std::nullopt));
    config.plans_dir = "/nonexistent-plans";
    CycleOperations ops = default_operations(config);

    ReplayResult result = ops.replay_plan(c.plan(server.base_url()), true, nullptr);

    EXPECT_EQ(result.all_passed, c.passes) << to_line_text(result.to_json());
    // The order was sent exactly once whatever the pause.
    if (c.plan == &slow_confirmation) EXPECT_EQ(server.requests_to("/app/api/order").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Replays, StepPauseSetting,
    ::testing::Values(Case{"auto_late_content", "auto", &late_content, true},
                      Case{"auto_slow_confirmation", "auto", &slow_confirmation, true},
                      Case{"fixed_500_late_content", "500", &late_content, true},
                      Case{"fixed_500_slow_confirmation", "500", &slow_confirmation, true},
                      // Without a pause the text assertion itself waits for the confirmation.
                      Case{"no_pause_slow_confirmation_waited_for_by_the_assertion", "0", &slow_confirmation, true}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace smoke
