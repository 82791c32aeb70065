#pragma once
// The agent's own configuration, read from the process environment only (never from `.env`).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/stop.hpp"

namespace smoke {

// The projects server's public base URL, a deployment setting.
std::string default_projects_api_url();

struct AgentConfig {
    std::string projects_api_url;
    std::string agent_api_key;
    std::chrono::seconds poll_interval{120};
    std::filesystem::path plans_dir;
    std::string instance_id;
    // Requested by the entry on SIGINT/SIGTERM: every exchange, LLM call and browser session of the
    // agent then ends at once.
    StopToken stop;
};

// SMOKE_POLL_INTERVAL as a whole number of seconds: decimal digits, optionally signed, surrounding
// white space ignored. Anything else, the empty text included, throws smoke::Error.
std::chrono::seconds parse_poll_interval(const std::optional<std::string>& value);

// PROJECTS_API_URL, AGENT_API_KEY and SMOKE_POLL_INTERVAL, in this order; then the plans directory.
AgentConfig read_agent_config();

}  // namespace smoke
