#pragma once
#include <boost/asio/awaitable.hpp>

#include "agent/agent_config.hpp"
#include "agent/work_cycle.hpp"

namespace smoke {
class AgentWSClient;
}

namespace smoke {

// The default mode's main routine: starts the agent link, then start-up lines, plan listing,
// heartbeat and passes for ever. The link is stopped whenever the routine ends.
boost::asio::awaitable<void> agent_main(const AgentConfig& config, CycleOperations ops, AgentWSClient& link);

// The cycle's busy/idle status goes over the link.
CycleOperations with_link_status(CycleOperations ops, AgentWSClient& link);

// The per-project work of the cycle: plan generation, the project smoke test and replays.
CycleOperations default_operations(const AgentConfig& config);

}  // namespace smoke
