#pragma once
// The agent's configuration, taken from the program's settings once at start-up.
#include <chrono>
#include <filesystem>
#include <string>

#include "core/stop.hpp"
#include "services/browser/browser_session.hpp"
#include "services/llm/llm_access.hpp"
#include "settings/settings.hpp"

namespace smoke {

struct AgentConfig {
    // The work cycle's projects server and key, and the poll interval: the process environment only.
    std::string projects_api_url;
    std::string agent_api_key;
    std::chrono::seconds poll_interval{120};
    std::filesystem::path plans_dir;
    // Reports of the runs, beside the plans directory; made when the first report is written.
    std::filesystem::path reports_dir;
    std::string instance_id;
    // Plan generation and screenshot questions (the process environment only).
    LlmAccess llm;
    // Where replays and generic smoke tests open their browsers (WEBDRIVER_URL, also from .env).
    BrowserPlace browser;
    // How replays go: the pause after each step, plans of a project at once, fresh replays of a
    // failed plan, the next session started while a plan runs.
    StepPause step_pause;
    int parallel_replays = 1;
    int replay_retries = 0;
    bool early_session = false;
    // Plan generation looks at the demo site first and uploads only plans that replayed there twice.
    bool plan_check = false;
    // What a run shows that the last good runs did not: kept, reported, posted or failed (SMOKE_CHANGES).
    ChangesMode changes = ChangesMode::report;
    // Where the {{secret:NAME}} of replayed steps are looked up (SMOKE_SECRET_*, secrets.env).
    SecretSource secrets;
    // The instruction handler's and the link's view (the environment and .env).
    SharedSettings shared;
    // Requested by the entry on SIGINT/SIGTERM: every exchange, LLM call and browser session of the
    // agent then ends at once.
    StopToken stop;
};

// The agent's part of the settings; then the plans directory and the instance identity.
AgentConfig agent_config(const Settings& settings);

}  // namespace smoke
