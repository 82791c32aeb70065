#pragma once
#include "core/log.hpp"

namespace smoke {

// Every line of the agent link goes to this logger, and none of its lines are forwarded over it.
inline log::Logger& link_log() { return log::get("shared.ws_client"); }

}  // namespace smoke
