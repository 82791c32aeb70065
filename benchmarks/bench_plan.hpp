#pragma once
// The 30-step sample plan of the benchmarks: three rounds of ten steps against the stand-in's sample
// application (tools/standin/sample_app.hpp), the home page read, the order form filled in and sent.
// The delayed page is left out; its own delay would swamp the figures.
#include <initializer_list>
#include <string>
#include <utility>

#include "core/json.hpp"

namespace smoke::bench {

inline Json plan_step(std::initializer_list<std::pair<const char*, std::string>> members) {
    Json s = Json::object();
    for (const auto& [k, v] : members) s[k] = v;
    return s;
}

inline Json sample_plan(const std::string& base) {
    Json steps = Json::array();
    for (int round = 0; round < 3; ++round) {
        steps.push_back(plan_step({{"action", "navigate"}, {"url", base + "/app/"}}));
        steps.push_back(plan_step({{"action", "assert"}, {"selector", "#heading"}, {"check", "text"}}));
        steps.push_back(plan_step({{"action", "assert"}, {"selector", "#products .product"}}));
        steps.push_back(plan_step({{"action", "click"}, {"selector", "#nav-form"}}));
        steps.push_back(plan_step({{"action", "wait"}, {"selector", "#order"}}));
        steps.push_back(plan_step({{"action", "type"}, {"selector", "#name"}, {"value", "Bench Runner"}}));
        steps.push_back(plan_step({{"action", "type"}, {"selector", "#email"}, {"value", "bench@example.com"}}));
        steps.push_back(plan_step({{"action", "select"}, {"selector", "#size"}, {"value", "large"}}));
        steps.push_back(plan_step({{"action", "click"}, {"selector", "#submit"}}));
        steps.push_back(plan_step({{"action", "assert"}, {"selector", "#confirmation"}, {"check", "text"}}));
    }
    Json plan = Json::object();
    plan["name"] = "replay bench";
    plan["steps"] = std::move(steps);
    return plan;
}

}  // namespace smoke::bench
