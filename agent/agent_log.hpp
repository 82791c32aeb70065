#pragma once
#include "core/log.hpp"

namespace smoke {

// Every part of the work cycle logs under the agent's one name.
inline log::Logger& agent_log() { return log::get("smoke-test-agent"); }

}  // namespace smoke
