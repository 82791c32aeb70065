#pragma once
#include <boost/asio/awaitable.hpp>

#include "agent/agent_config.hpp"
#include "agent/work_cycle.hpp"

namespace smoke {

// The default mode's main routine: start-up lines, plan listing, heartbeat, then passes for ever.
boost::asio::awaitable<void> agent_main(const AgentConfig& config, CycleOperations ops);

// The per-project work of the cycle: plan generation, the project smoke test and replays.
CycleOperations default_operations(const AgentConfig& config);

}  // namespace smoke
