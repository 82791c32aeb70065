#pragma once
// Test-plan generation: the LLM writes a smoke plan and a functional plan for a project that needs
// plans, and both are uploaded to the projects server for a person to approve.
#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "agent/plan_check.hpp"
#include "core/json.hpp"
#include "services/llm/llm_access.hpp"
#include "core/stop.hpp"
#include "plan/records.hpp"

namespace smoke {

class SmokeTestAPI;

// The system text of every plan-generation request, exactly as sent.
extern const std::string_view PLAN_GENERATION_SYSTEM_PROMPT;
inline constexpr int PLAN_GENERATION_MAX_TOKENS = 4096;
// Where plans point when the project has no demo URL yet.
inline constexpr std::string_view DEFAULT_DEMO_URL = "http://localhost:3000";

// Fetches the project's details, asks the LLM for both plans, converts their steps for the replay
// engine and uploads each plan with a project log line. Expected failures (details, missing
// ANTHROPIC_API_KEY, the LLM request, an unreadable answer, a missing plan, a refused upload) are
// logged here; data of an unexpected shape (a details record, feature, answer or plan that is not
// an object, steps that are not a list) fails to the caller. Reads ANTHROPIC_API_KEY (and
// ANTHROPIC_BASE_URL) from the process environment at each call; the LLM request is awaited, so
// the event loop goes on meanwhile.
// A stop ends the LLM call at once.
// With `check` enabled, the demo site is looked at first (on the browser pool) and its pages' outlines
// end the prompt; each plan is then checked against the site (check_plan) and uploaded only when it
// passed, with a log line saying so either way. Disabled, the prompt and the uploads are as they were.
boost::asio::awaitable<void> generate_test_plans(SmokeTestAPI& api, const ProjectRecord& project, LlmAccess llm,
                                                 StopToken stop = {}, PlanCheckOptions check = {});

}  // namespace smoke
